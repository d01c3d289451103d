# Makes the tests' folders (FOLDERS, a list) and gives the PRIVATE one the
# mode 0700, as a runtime folder must have. Run with cmake -P.
foreach(folder IN LISTS FOLDERS)
    file(MAKE_DIRECTORY "${folder}")
endforeach()
if(PRIVATE)
    file(CHMOD "${PRIVATE}" DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE)
endif()
