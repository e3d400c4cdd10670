# Writes the installed desktop entry. Under /usr, whose bin is on every path,
# it names the program by name; under any other prefix by its absolute path,
# quoted as desktop entries quote ('"', '`', '$' and '\' escaped, '%' doubled).
set(program "${CMAKE_INSTALL_PREFIX}/${BV_BINDIR}/brisvander")
if(program STREQUAL "/usr/bin/brisvander")
  set(BV_INSTALLED_PROGRAM brisvander)
else()
  set(escaped "")
  string(LENGTH "${program}" length)
  math(EXPR last "${length} - 1")
  foreach(i RANGE ${last})
    string(SUBSTRING "${program}" ${i} 1 c)
    # The quoting's backslash, doubled by the key file's own escaping.
    if(c STREQUAL "\"" OR c STREQUAL "`" OR c STREQUAL "$")
      string(APPEND escaped "\\\\")
    elseif(c STREQUAL "\\")
      string(APPEND escaped "\\\\\\")
    elseif(c STREQUAL "%")
      string(APPEND escaped "%")
    endif()
    string(APPEND escaped "${c}")
  endforeach()
  set(BV_INSTALLED_PROGRAM "\"${escaped}\"")
endif()
# Written in the build folder, then installed as install() installs, with its
# own modes and folder modes (whatever the umask) and listed in the manifest.
configure_file("${BV_ENTRY_TEMPLATE}" "${BV_ENTRY_BUILT}" @ONLY)
file(INSTALL DESTINATION "${CMAKE_INSTALL_PREFIX}/${BV_DATADIR}/applications" TYPE FILE
     FILES "${BV_ENTRY_BUILT}"
     PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ
     DIR_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
