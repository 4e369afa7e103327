# QUILLBAY_STATIC: the plugin that users download runs wherever Terraform runs (Alpine's musl,
# older or newer glibc, no OpenSSL at all), so it needs nothing from the system: everything is
# linked from Debian's static archives into one static position-independent executable
# (-static-pie: no program interpreter, no shared library, address-space randomisation kept).
#
# - gRPC, protobuf, abseil and what they pull in (re2, c-ares, upb, address_sorting, gpr), OpenSSL
#   (libssl, libcrypto) and zlib: the imported targets point at .so files; every one reachable from
#   the targets the plugin links is switched to the .a next to it, and plain -lNAME entries (re2's,
#   from pkg-config) to the archive's full path. A needed archive that is missing is a
#   configuration error, not a silent shared link.
# - the C library, the C++ runtime and libgcc: by -static-pie itself. glibc's name lookup works in
#   a static program for what the plugin needs: /etc/hosts and DNS ("files" and "dns" are built
#   into glibc since 2.34). The linker's warnings about getaddrinfo and the like concern the other
#   NSS modules.
#
# Security updates of OpenSSL therefore reach users through a new release of the plugin.

set(QB_KEEP_SHARED Threads::Threads)
set(QB_SYSTEM_LIBS dl m rt pthread c -ldl -lm -lrt -lpthread -pthread)

function(_qb_archive_for_name name out)
  find_library(_qb_archive_${name} NAMES lib${name}.a NO_CACHE)
  if(NOT _qb_archive_${name})
    # The compiler's own runtime archives (libatomic.a) live in its private directory.
    execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=lib${name}.a
                    OUTPUT_VARIABLE found OUTPUT_STRIP_TRAILING_WHITESPACE)
    if(IS_ABSOLUTE "${found}" AND EXISTS "${found}")
      set(_qb_archive_${name} "${found}")
    endif()
  endif()
  if(NOT _qb_archive_${name})
    message(FATAL_ERROR "QUILLBAY_STATIC: no static archive lib${name}.a for -l${name}")
  endif()
  set(${out} "${_qb_archive_${name}}" PARENT_SCOPE)
endfunction()

function(_qb_archive_for_file file out)
  get_filename_component(dir "${file}" DIRECTORY)
  get_filename_component(base "${file}" NAME)
  if(base MATCHES "^lib(.+)\\.so(\\..*)?$")
    set(archive "${dir}/lib${CMAKE_MATCH_1}.a")
    if(NOT EXISTS "${archive}")
      message(FATAL_ERROR "QUILLBAY_STATIC: no static archive beside ${file} (looked for ${archive})")
    endif()
    set(${out} "${archive}" PARENT_SCOPE)
  else()
    set(${out} "${file}" PARENT_SCOPE)
  endif()
endfunction()

function(_qb_make_static item)
  if(item IN_LIST QB_KEEP_SHARED OR NOT TARGET "${item}")
    return()
  endif()
  get_target_property(aliased "${item}" ALIASED_TARGET)
  if(aliased)
    set(item "${aliased}")
  endif()
  get_property(done GLOBAL PROPERTY QB_STATIC_DONE)
  if(item IN_LIST done)
    return()
  endif()
  set_property(GLOBAL APPEND PROPERTY QB_STATIC_DONE "${item}")
  get_target_property(imported "${item}" IMPORTED)
  if(NOT imported)
    return()
  endif()

  get_target_property(configs "${item}" IMPORTED_CONFIGURATIONS)
  set(props IMPORTED_LOCATION)
  if(configs)
    foreach(c IN LISTS configs)
      string(TOUPPER "${c}" c)
      list(APPEND props IMPORTED_LOCATION_${c})
    endforeach()
  endif()
  foreach(p IN LISTS props)
    get_target_property(loc "${item}" ${p})
    if(loc)
      _qb_archive_for_file("${loc}" archive)
      set_property(TARGET "${item}" PROPERTY ${p} "${archive}")
      set_property(GLOBAL APPEND PROPERTY QB_STATIC_ARCHIVES "${archive}")
    endif()
  endforeach()

  get_target_property(deps "${item}" INTERFACE_LINK_LIBRARIES)
  if(NOT deps)
    return()
  endif()
  set(new_deps "")
  foreach(d IN LISTS deps)
    if(d IN_LIST QB_SYSTEM_LIBS OR d IN_LIST QB_KEEP_SHARED OR d MATCHES "^\\$<")
      list(APPEND new_deps "${d}")
    elseif(TARGET "${d}")
      _qb_make_static("${d}")
      list(APPEND new_deps "${d}")
    elseif(d MATCHES "^-l(.+)$")
      _qb_archive_for_name("${CMAKE_MATCH_1}" archive)
      list(APPEND new_deps "${archive}")
      set_property(GLOBAL APPEND PROPERTY QB_STATIC_ARCHIVES "${archive}")
    elseif(d MATCHES "\\.so")
      _qb_archive_for_file("${d}" archive)
      list(APPEND new_deps "${archive}")
      set_property(GLOBAL APPEND PROPERTY QB_STATIC_ARCHIVES "${archive}")
    else()
      list(APPEND new_deps "${d}")
    endif()
  endforeach()
  set_property(TARGET "${item}" PROPERTY INTERFACE_LINK_LIBRARIES "${new_deps}")
endfunction()

# Switches every imported library reachable from the given targets to its static archive, and links
# every executable of the build as a static PIE.
function(qb_link_statically)
  foreach(t IN LISTS ARGN)
    _qb_make_static("${t}")
  endforeach()
  # --gc-sections drops the sections nothing reaches, and with them their GOT entries. On linux_arm64
  # that is what lets the link succeed at all: glibc's libc.a is built for the small PIC model,
  # whose GOT loads reach 32 KiB (4,096 entries), and Debian's -fPIC archives give the plugin about
  # that many; the cross build prints how many it uses (scripts/test-arm64.sh).
  add_link_options(-static-pie -Wl,--gc-sections)
  get_property(archives GLOBAL PROPERTY QB_STATIC_ARCHIVES)
  list(REMOVE_DUPLICATES archives)
  list(LENGTH archives n)
  message(STATUS "QUILLBAY_STATIC: ${n} static archives, linked -static-pie")
endfunction()
