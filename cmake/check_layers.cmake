cmake_minimum_required(VERSION 3.25)

# The layer rule of src/, read from the includes:
#   cmake -DQUELT_SRC=path/to/src [-DQUELT_STAMP=file] -P check_layers.cmake
# Fails (and names every offender) when a file includes a header of a layer
# its own may not use, or when two files include each other, directly or
# through others. A header and its .cpp count as one file here: a cycle
# between two such pairs ties them as surely as one between two headers.
# On success it touches QUELT_STAMP, so the build runs it again only when a
# source changed.

# What each folder may include besides its own headers: the libraries it
# links, as in the README's floors. A folder's main.cpp is the executable,
# one floor up: it may use its own library and sets up the bridge's
# process-wide state before anything else runs.
set(may_base "")
set(may_bridge base)
set(may_registry base)
set(may_discovery base)
set(may_journal base)
set(may_camera bridge registry base)
set(may_core camera registry discovery journal base)
set(may_views camera registry base)
set(may_app views core registry base)
set(may_cli core registry base)
set(may_main bridge)

# Cycles already known, each as its modules in sorted order: named on every
# run but not failed, until they are taken apart. One listed here that no
# longer exists fails the check, so the list cannot outlive its entries.
if(DEFINED QUELT_KNOWN_CYCLES)
  set(known_cycles ${QUELT_KNOWN_CYCLES}) # the check's own test
else()
  set(known_cycles)
endif()

if(NOT QUELT_SRC OR NOT IS_DIRECTORY "${QUELT_SRC}")
  message(FATAL_ERROR "check_layers: QUELT_SRC must name the src folder")
endif()

file(GLOB layer_dirs LIST_DIRECTORIES true RELATIVE "${QUELT_SRC}" "${QUELT_SRC}/*")
set(layers)
foreach(dir IN LISTS layer_dirs)
  if(IS_DIRECTORY "${QUELT_SRC}/${dir}")
    list(APPEND layers ${dir})
  endif()
endforeach()

set(problems)
set(modules)
file(GLOB_RECURSE files RELATIVE "${QUELT_SRC}" "${QUELT_SRC}/*.h" "${QUELT_SRC}/*.cpp")
list(SORT files)
foreach(file IN LISTS files)
  string(REGEX MATCH "^[^/]+" layer "${file}")
  if(NOT layer IN_LIST layers OR file STREQUAL layer)
    continue()
  endif()
  if(NOT DEFINED may_${layer})
    list(APPEND problems "${file}: the folder ${layer}/ has no place in the layer rule (cmake/check_layers.cmake)")
    continue()
  endif()
  set(may ${layer} ${may_${layer}})
  if(file STREQUAL "${layer}/main.cpp")
    list(APPEND may ${may_main})
  endif()

  string(REGEX REPLACE "\\.(h|cpp)$" "" module "${file}")
  string(MAKE_C_IDENTIFIER "${module}" module_id)
  list(APPEND modules ${module})

  file(STRINGS "${QUELT_SRC}/${file}" include_lines REGEX "^[ \t]*#[ \t]*include[ \t]*\"")
  foreach(line IN LISTS include_lines)
    string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*\"([^\"]*)\".*$" "\\1" header "${line}")
    string(REGEX MATCH "^[^/]+" used "${header}")
    if(NOT used IN_LIST layers OR used STREQUAL header)
      continue() # not one of ours (a moc file, a system header in quotes)
    endif()
    if(NOT used IN_LIST may)
      string(REPLACE ";" ", " may_text "${may}")
      list(APPEND problems
        "${file} includes \"${header}\": ${layer}/ may include only ${may_text}")
    endif()
    string(REGEX REPLACE "\\.h$" "" target "${header}")
    if(NOT target STREQUAL module AND EXISTS "${QUELT_SRC}/${header}")
      list(APPEND edges_${module_id} ${target})
    endif()
  endforeach()
endforeach()
list(REMOVE_DUPLICATES modules)

# Cycles: strip, again and again, the modules that include nothing still
# left; whatever remains lies on a cycle or leads into one.
macro(strip_acyclic)
  set(changed TRUE)
  while(changed)
    set(changed FALSE)
    set(next)
    foreach(module IN LISTS left)
      string(MAKE_C_IDENTIFIER "${module}" module_id)
      set(stays FALSE)
      foreach(target IN LISTS edges_${module_id})
        if(target IN_LIST left)
          set(stays TRUE)
          break()
        endif()
      endforeach()
      if(stays)
        list(APPEND next ${module})
      else()
        set(changed TRUE)
      endif()
    endforeach()
    set(left ${next})
  endwhile()
endmacro()

set(left ${modules})
strip_acyclic()
# Each module left includes another one left: walking those includes from
# any of them must come round to a module already passed, and the walk from
# there is one cycle. Name it, take it out, and look for another.
while(left)
  list(GET left 0 at)
  set(path)
  while(NOT at IN_LIST path)
    list(APPEND path ${at})
    string(MAKE_C_IDENTIFIER "${at}" at_id)
    foreach(target IN LISTS edges_${at_id})
      if(target IN_LIST left)
        set(at ${target})
        break()
      endif()
    endforeach()
  endwhile()
  list(FIND path ${at} start)
  list(SUBLIST path ${start} -1 cycle)
  list(REMOVE_ITEM left ${cycle})
  set(members ${cycle})
  list(SORT members)
  string(REPLACE ";" " " key "${members}")
  list(APPEND cycle ${at})
  string(REPLACE ";" " -> " cycle_text "${cycle}")
  if(key IN_LIST known_cycles)
    list(APPEND known_seen "${key}")
    message(WARNING "files that include each other (known, to be taken apart): ${cycle_text}")
  else()
    list(APPEND problems "files that include each other: ${cycle_text}")
  endif()
  strip_acyclic()
endwhile()
foreach(key IN LISTS known_cycles)
  if(NOT key IN_LIST known_seen)
    list(APPEND problems
      "the known cycle of ${key} is gone: take it out of known_cycles in cmake/check_layers.cmake")
  endif()
endforeach()

if(problems)
  list(LENGTH problems count)
  string(REPLACE ";" "\n  " text "${problems}")
  message(FATAL_ERROR
    "The includes break the layer rule (${count}):\n  ${text}\n"
    "Each folder includes its own headers and those of the folders below it "
    "that it links (cmake/check_layers.cmake, README: Architecture).")
endif()
if(QUELT_STAMP)
  file(TOUCH "${QUELT_STAMP}")
endif()
