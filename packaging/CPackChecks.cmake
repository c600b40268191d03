# Read by cpack: the unit and the manual pages name the paths of the prefix
# the build was configured for, which must be the package's.
if(NOT CPACK_LANCHAT_CONFIGURED_PREFIX STREQUAL CPACK_PACKAGING_INSTALL_PREFIX)
  message(FATAL_ERROR "This build is configured for ${CPACK_LANCHAT_CONFIGURED_PREFIX}, the package installs "
                      "into ${CPACK_PACKAGING_INSTALL_PREFIX}: make the package with scripts/build-deb.")
endif()
