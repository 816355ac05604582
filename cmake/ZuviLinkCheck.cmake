# Fails the configuration when a target reaches a library it must not link,
# directly or through any library it links. Run at the end of the top-level
# configuration, so a link added later in another folder is seen too.

# Every target `target` links, itself included, as far as the graph goes.
function(zuvi_linked_targets target out)
  set(seen "")
  set(queue ${target})
  while(queue)
    list(POP_FRONT queue t)
    # $<LINK_ONLY:lib> is how a static library records a private link.
    string(REGEX REPLACE "^\\$<LINK_ONLY:(.*)>$" "\\1" t "${t}")
    if(NOT TARGET "${t}" OR "${t}" IN_LIST seen)
      continue()
    endif()
    list(APPEND seen "${t}")
    get_target_property(type ${t} TYPE)
    set(properties INTERFACE_LINK_LIBRARIES)
    if(NOT type STREQUAL "INTERFACE_LIBRARY")
      list(APPEND properties LINK_LIBRARIES)
    endif()
    foreach(property IN LISTS properties)
      get_target_property(libraries ${t} ${property})
      if(libraries)
        list(APPEND queue ${libraries})
      endif()
    endforeach()
  endwhile()
  set(${out} "${seen}" PARENT_SCOPE)
endfunction()

# `required` is a library each target must reach: a walk that found nothing
# would otherwise pass.
function(zuvi_check_links forbidden required)
  foreach(target IN LISTS ARGN)
    zuvi_linked_targets(${target} linked)
    if(NOT required IN_LIST linked)
      message(FATAL_ERROR "link check: ${target} does not reach ${required} (reached: ${linked})")
    endif()
    if(forbidden IN_LIST linked)
      message(FATAL_ERROR "${target} links ${forbidden} (reached: ${linked})")
    endif()
  endforeach()
endfunction()
