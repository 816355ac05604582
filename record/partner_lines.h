// The records of the plug-in's calls to its other partners: the tuner
// filter, its pin enumerator and its pins during creation, and the host
// object of InvokeHostObject. Each call is an "ask" and its answer an
// "answered"; both sides of a replay write them here, so that the
// recording build and the replay spell each one way (record/FORMAT.md).
#pragma once

#include <cstdint>

#include "platform/platform.h"
#include "record/record_line.h"

// An out-argument of a failed call is written "unread": the plug-in does
// not read it.
// "ask EnumPins" / "answered EnumPins hr=0x... enum=given|null|unread".
void WriteAskEnumPins(RecordLine& line);
void WriteAnsweredEnumPins(RecordLine& line, HRESULT hr, bool enumeratorGiven);
// "ask Reset" / "answered Reset hr=0x...".
void WriteAskReset(RecordLine& line);
void WriteAnsweredReset(RecordLine& line, HRESULT hr);
// "ask Next count=N" / "answered Next hr=0x... pins=N": how many pins were
// handed out. Pins are numbered from 1 in the enumeration's order since
// its last Reset.
void WriteAskNext(RecordLine& line, uint32_t count);
void WriteAnsweredNext(RecordLine& line, HRESULT hr, uint32_t pins);
// "ask QueryDirection pin=N" / "answered QueryDirection hr=0x...
// direction=N|none|unread": none for a null pointer.
void WriteAskQueryDirection(RecordLine& line, uint32_t pin);
void WriteAnsweredQueryDirection(RecordLine& line, HRESULT hr, const int32_t* direction);
// "ask QueryInterface pin=N iid=IKsPropertySet|IUnknown|16:HEX" /
// "answered QueryInterface hr=0x... interface=given|null|unread".
void WriteAskQueryInterface(RecordLine& line, uint32_t pin, const GUID& iid);
void WriteAnsweredQueryInterface(RecordLine& line, HRESULT hr, bool interfaceGiven);
// "ask HostObject entry=N code=N first=N second=N" / "answered HostObject
// hr=0x...": the host object's entry as InvokeHostObject calls it.
void WriteAskHostObject(RecordLine& line, int entry, int32_t code, uintptr_t first,
                        uintptr_t second);
void WriteAnsweredHostObject(RecordLine& line, HRESULT hr);
