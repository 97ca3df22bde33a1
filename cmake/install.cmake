# What `cmake --install` puts under the prefix, and the .deb `cpack -G DEB` builds from it:
#
#   bin/                         histview, bmpequalize
#   LIBDIR/                      libhistview-image, libhistview-dip
#   include/histview/            Bmp.h, gray.h, picture.h, write.h, histogram.h
#                                (consumers write <histview/Bmp.h>)
#   LIBDIR/cmake/histview/       find_package(histview CONFIG): histview::image, histview::dip
#   LIBDIR/pkgconfig/            histview-image.pc, histview-dip.pc
#   share/man/man1/              histview.1, bmpequalize.1
#
# The kernel headers are internal and stay out.
include(CMakePackageConfigHelpers)

set(histviewCMakeDir "${CMAKE_INSTALL_LIBDIR}/cmake/histview")
set(histviewPkgConfigDir "${CMAKE_INSTALL_LIBDIR}/pkgconfig")

install(TARGETS image dip EXPORT histviewTargets
    ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
    LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
    RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES image/Bmp.h image/gray.h image/picture.h image/write.h dip/histogram.h
    DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/histview)

install(EXPORT histviewTargets NAMESPACE histview:: DESTINATION ${histviewCMakeDir})
configure_package_config_file(cmake/histviewConfig.cmake.in
    "${PROJECT_BINARY_DIR}/histviewConfig.cmake" INSTALL_DESTINATION ${histviewCMakeDir})
write_basic_package_version_file("${PROJECT_BINARY_DIR}/histviewConfigVersion.cmake"
    COMPATIBILITY SameMajorVersion)
install(FILES "${PROJECT_BINARY_DIR}/histviewConfig.cmake"
    "${PROJECT_BINARY_DIR}/histviewConfigVersion.cmake" DESTINATION ${histviewCMakeDir})

# The .pc files find the prefix from their own place (pkg-config's ${pcfiledir}), so one file is
# right for `cmake --install --prefix` anywhere and for the package's /usr alike.
file(RELATIVE_PATH pcPrefix "/${histviewPkgConfigDir}" "/")
string(REGEX REPLACE "/$" "" pcPrefix "${pcPrefix}")
function(histview_pkg_config target description)
    set(pcName histview-${target})
    set(pcDescription "${description}")
    configure_file(cmake/histview.pc.in "${PROJECT_BINARY_DIR}/${pcName}.pc" @ONLY)
    install(FILES "${PROJECT_BINARY_DIR}/${pcName}.pc" DESTINATION ${histviewPkgConfigDir})
endfunction()
# The image library's decoders, for static linking (giflib has no .pc file).
set(pcRequiresPrivate "libpng, libjpeg, libtiff-4, libwebp")
set(pcLibsPrivate "-lgif")
histview_pkg_config(image "Image::Bmp: reads and writes BMP files, and their gray image")
set(pcRequiresPrivate "")
set(pcLibsPrivate "")
histview_pkg_config(dip "256-bin histograms and histogram equalization of 8-bit gray images")

foreach(page histview.1 bmpequalize.1)
    configure_file(man/${page}.in "${PROJECT_BINARY_DIR}/man/${page}" @ONLY)
    install(FILES "${PROJECT_BINARY_DIR}/man/${page}" DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
endforeach()

# The package's dependencies come from dpkg-shlibdeps, which reads the shared libraries the
# programs link (freeglut, GL, the C++ runtime) and names the packages and minimum versions of
# the distribution it is built on, where a fixed Depends line would go stale with each release.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME histview)
set(CPACK_PACKAGE_CONTACT "histview developers <histview@localhost>")
set(CPACK_PACKAGE_VENDOR "histview developers")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "viewer of histogram equalization of BMP images")
string(CONCAT CPACK_PACKAGE_DESCRIPTION
    "histview shows a BMP image beside its histogram-equalized copy, with the\n"
    "histograms and cumulative histograms of both, in one window of six panels.\n"
    "bmpequalize equalizes a BMP file into an 8-bit gray BMP file. Also holds the\n"
    "libraries they are built on, Image::Bmp (BMP files) and dip (histograms),\n"
    "with their headers, CMake package and pkg-config files.")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION graphics)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
include(CPack)
