# Lua 5.0 and 5.5, which no package provides: each interpreter is compiled
# once into the build tree from its source tarball beside the checkout (a
# test dependency, never part of the project), and the module is built
# against that host's own headers. Without the tarballs these hosts are
# skipped, and the configure output says so once.

# host, tarball stem, interpreter target, sources left out, definitions.
# Lua 5.0 gets the global loadlib (USE_DLOPEN) and the 512-byte buffer block
# the module was first written for; the module is built with the same block.
set(MIME_SOURCE_HOST_LIST
  "lua5.0|lua-5.0|lua50|linit.c ltests.c luac.c|USE_DLOPEN LUA_COMPATUPSYNTAX LUAL_BUFFERSIZE=512"
  "lua5.5|lua-5.5.0|lua55|ltests.c onelua.c luac.c|LUA_USE_LINUX")

set(MIME_SOURCE_HOSTS "")
set(mime_absent "")
foreach(entry ${MIME_SOURCE_HOST_LIST})
  string(REPLACE "|" ";" entry "${entry}")
  list(GET entry 0 host)
  list(GET entry 1 stem)
  list(GET entry 2 exe)
  list(GET entry 3 skip)
  list(GET entry 4 defs)
  separate_arguments(skip)
  separate_arguments(defs)
  set(tarball "${MIME_HOSTS_DIR}/${stem}.tar.gz")
  if(NOT EXISTS "${tarball}")
    list(APPEND mime_absent ${host})
    continue()
  endif()
  set(src "${CMAKE_BINARY_DIR}/hosts/${stem}")
  if(NOT EXISTS "${src}/lua.h" OR "${tarball}" IS_NEWER_THAN "${src}/lua.h")
    file(REMOVE_RECURSE "${src}")
    file(MAKE_DIRECTORY "${CMAKE_BINARY_DIR}/hosts")
    execute_process(COMMAND ${CMAKE_COMMAND} -E tar xzf "${tarball}"
      WORKING_DIRECTORY "${CMAKE_BINARY_DIR}/hosts" RESULT_VARIABLE rc)
    if(NOT rc EQUAL 0 OR NOT EXISTS "${src}/lua.h")
      message(FATAL_ERROR "could not unpack ${tarball} into ${src}")
    endif()
  endif()
  enable_language(C)
  file(GLOB lua_sources "${src}/l*.c")
  foreach(f ${skip})
    list(REMOVE_ITEM lua_sources "${src}/${f}")
  endforeach()
  add_executable(${exe} ${lua_sources})
  target_compile_definitions(${exe} PRIVATE ${defs})
  # The host's own sources are not ours to warn about.
  target_compile_options(${exe} PRIVATE -w)
  # The module takes the Lua API from the interpreter, as from Debian's.
  set_target_properties(${exe} PROPERTIES ENABLE_EXPORTS ON
    RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/hosts)
  target_link_libraries(${exe} PRIVATE ${CMAKE_DL_LIBS} m)
  list(APPEND MIME_SOURCE_HOSTS ${host})
  set(MIME_EXE_${host} $<TARGET_FILE:${exe}>)
  set(MIME_INC_${host} "${src}")
  set(MIME_DEFS_${host} "")
  foreach(d ${defs})
    if(d MATCHES "^LUAL_BUFFERSIZE=")
      list(APPEND MIME_DEFS_${host} -D${d})
    endif()
  endforeach()
endforeach()
if(mime_absent)
  string(REPLACE ";" ", " mime_absent "${mime_absent}")
  message(STATUS "Lua hosts from source: skipped ${mime_absent}, no tarball in ${MIME_HOSTS_DIR} (set MIME_HOSTS_DIR)")
endif()
if(MIME_SOURCE_HOSTS)
  message(STATUS "Lua hosts from source: ${MIME_SOURCE_HOSTS} (${MIME_HOSTS_DIR})")
endif()
