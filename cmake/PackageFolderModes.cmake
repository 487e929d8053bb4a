# Run by cpack (CPACK_PRE_BUILD_SCRIPTS) on its staging tree before it packs
# it: every folder 0755, as Debian wants. CMake makes the folders of an
# install with the caller's umask, so under 077 a package would carry
# folders that only root may enter, and dpkg would make them so.
file(GLOB_RECURSE entries LIST_DIRECTORIES true "${CPACK_TEMPORARY_DIRECTORY}/*")
foreach(entry IN LISTS entries)
  if(IS_DIRECTORY "${entry}" AND NOT IS_SYMLINK "${entry}")
    file(CHMOD "${entry}" DIRECTORY_PERMISSIONS
         OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
  endif()
endforeach()
