# What `cmake --install` puts under the prefix, and the .deb `cpack -G DEB` builds from it:
#
#   bin/                         histview, bmpequalize                                  [programs]
#   share/histview/              tavi.bmp, the sample image                             [programs]
#   share/applications/          histview.desktop, for file managers' "Open with"       [programs]
#   share/icons/hicolor/scalable/apps/   histview.svg, its icon                         [programs]
#   share/man/man1/              histview.1.gz, bmpequalize.1.gz                        [programs]
#   share/doc/histview/          copyright, changelog.Debian.gz                         [programs]
#   LIBDIR/                      libhistview-image, libhistview-dip                     [dev]
#   include/histview/            Bmp.h, gray.h, picture.h, write.h, histogram.h,        [dev]
#                                methods.h, colour.h, tables.h, methods16.h (consumers
#                                write <histview/Bmp.h>)
#   LIBDIR/cmake/histview/       find_package(histview CONFIG): histview::image, histview::dip
#   LIBDIR/pkgconfig/            histview-image.pc, histview-dip.pc                     [dev]
#   share/doc/libhistview-dev/   copyright, changelog.Debian.gz                         [dev]
#   HISTVIEW_PYTHON_DIR/histview/  the Python package: __init__.py, __init__.pyi,       [python]
#                                dask.py, py.typed, _histview.*.so (python/CMakeLists.txt)
#   share/doc/python3-histview/  copyright, changelog.Debian.gz                         [python]
#
# In brackets, the install component, and so the .deb: programs goes to histview, dev to
# libhistview-dev (headers, libraries, CMake package and pkg-config files are all dev, but for the
# versioned file of a shared library, which the programs run with), python to python3-histview.
# The kernel headers are internal and stay out.
include(CMakePackageConfigHelpers)

set(histviewCMakeDir "${CMAKE_INSTALL_LIBDIR}/cmake/histview")
# Whether the libraries are shared, from the library itself: BUILD_SHARED_LIBS is OFF again here,
# for the programs' own libraries.
get_target_property(imageType image TYPE)
if(imageType STREQUAL "SHARED_LIBRARY")
    set(histviewShared ON)
else()
    set(histviewShared OFF)
endif()
set(histviewPkgConfigDir "${CMAKE_INSTALL_LIBDIR}/pkgconfig")

install(TARGETS image dip EXPORT histviewTargets
    ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT dev
    LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT programs NAMELINK_COMPONENT dev
    RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT programs)
install(FILES image/Bmp.h image/gray.h image/picture.h image/write.h dip/histogram.h dip/methods.h
    dip/colour.h dip/tables.h dip/methods16.h
    DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/histview COMPONENT dev)

install(EXPORT histviewTargets NAMESPACE histview:: DESTINATION ${histviewCMakeDir}
    COMPONENT dev)
configure_package_config_file(cmake/histviewConfig.cmake.in
    "${PROJECT_BINARY_DIR}/histviewConfig.cmake" INSTALL_DESTINATION ${histviewCMakeDir})
write_basic_package_version_file("${PROJECT_BINARY_DIR}/histviewConfigVersion.cmake"
    COMPATIBILITY SameMajorVersion)
install(FILES "${PROJECT_BINARY_DIR}/histviewConfig.cmake"
    "${PROJECT_BINARY_DIR}/histviewConfigVersion.cmake" DESTINATION ${histviewCMakeDir}
    COMPONENT dev)

# The .pc files find the prefix from their own place (pkg-config's ${pcfiledir}), so one file is
# right for `cmake --install --prefix` anywhere and for the package's /usr alike.
file(RELATIVE_PATH pcPrefix "/${histviewPkgConfigDir}" "/")
string(REGEX REPLACE "/$" "" pcPrefix "${pcPrefix}")
function(histview_pkg_config target description)
    set(pcName histview-${target})
    set(pcDescription "${description}")
    configure_file(cmake/histview.pc.in "${PROJECT_BINARY_DIR}/${pcName}.pc" @ONLY)
    install(FILES "${PROJECT_BINARY_DIR}/${pcName}.pc" DESTINATION ${histviewPkgConfigDir}
        COMPONENT dev)
endfunction()
# The image library's decoders: their .pc files, and giflib's library, which has none. A static
# libhistview-image leaves them to every program that links it, so a plain `pkg-config --libs`
# must give them: for a static library they are Requires and Libs, as the private fields would
# only come with --static, which a user of the default install has no reason to give. A shared
# library links them itself, and its .pc names them private, for a static link alone.
set(pcDecoders "libpng, libjpeg, libtiff-4, libwebp, zlib")
set(pcDecoderLibs "-lgif")
if(histviewShared)
    set(pcRequires "")
    set(pcLibs "")
    set(pcRequiresPrivate "${pcDecoders}")
    set(pcLibsPrivate "${pcDecoderLibs}")
else()
    set(pcRequires "${pcDecoders}")
    set(pcLibs " ${pcDecoderLibs}")
    set(pcRequiresPrivate "")
    set(pcLibsPrivate "")
endif()
histview_pkg_config(image
    "Reads BMP, PNG, JPEG, TIFF, WebP, GIF and PNM files; writes BMP, PNG and PGM")
# dip's threads are oneTBB's: a static libhistview-dip leaves libtbb to the program (Requires, as
# for the decoders above), a shared one links it itself.
set(pcLibs "")
set(pcLibsPrivate "")
if(histviewShared)
    set(pcRequires "")
    set(pcRequiresPrivate "tbb")
else()
    set(pcRequires "tbb")
    set(pcRequiresPrivate "")
endif()
histview_pkg_config(dip "256-bin histograms and histogram equalization of 8-bit gray images")

# Man pages and the changelog go out gzipped, as Debian ships them: gzip -9n, so that the file
# holds no name or time stamp and a rebuild gives the same bytes.
find_program(GZIP_PROGRAM gzip)
if(NOT GZIP_PROGRAM)
    message(FATAL_ERROR "gzip is needed to compress the man pages and the changelog")
endif()
set(gzipped "")
function(histview_gzip file)
    add_custom_command(OUTPUT "${file}.gz" COMMAND "${GZIP_PROGRAM}" -9 -n -k -f "${file}"
        DEPENDS "${file}" VERBATIM)
    set(gzipped ${gzipped} "${file}.gz" PARENT_SCOPE)
endfunction()

foreach(page histview.1 bmpequalize.1)
    configure_file(man/${page}.in "${PROJECT_BINARY_DIR}/man/${page}" @ONLY)
    histview_gzip("${PROJECT_BINARY_DIR}/man/${page}")
    install(FILES "${PROJECT_BINARY_DIR}/man/${page}.gz" DESTINATION ${CMAKE_INSTALL_MANDIR}/man1
        COMPONENT programs)
endforeach()

install(FILES data/tavi.bmp DESTINATION ${CMAKE_INSTALL_DATADIR}/histview COMPONENT programs)
# The desktop entry offers histview for the image types it reads; desktop-file-validate checks it
# (tests/CMakeLists.txt).
install(FILES desktop/histview.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications
    COMPONENT programs)
install(FILES desktop/histview.svg DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps
    COMPONENT programs)

# Each package carries the licence as its copyright file, in Debian's machine-readable format: the
# terms of LICENSE (from "Permission" on) with every line indented by one space and a blank line
# written " .".
set(HISTVIEW_MAINTAINER "The histview authors <histview@users.noreply.invalid>")
file(READ LICENSE licenceText)
string(FIND "${licenceText}" "Permission is hereby granted" termsStart)
string(SUBSTRING "${licenceText}" ${termsStart} -1 licenceTerms)
string(STRIP "${licenceTerms}" licenceTerms)
string(REPLACE "\n\n" "\n.\n" licenceTerms "${licenceTerms}")
string(REPLACE "\n" "\n " licenceTerms "${licenceTerms}")
set(debianDir "${PROJECT_BINARY_DIR}/debian")
configure_file(cmake/debian/copyright.in "${debianDir}/copyright" @ONLY)
# The Debian revision of the packages: 1 for the first packaging of each upstream version.
set(HISTVIEW_DEBIAN_RELEASE 1)
configure_file(cmake/debian/changelog.in "${debianDir}/changelog.Debian" @ONLY)
histview_gzip("${debianDir}/changelog.Debian")
add_custom_target(gzipped_docs ALL DEPENDS ${gzipped})
set(histviewPackages programs:histview dev:libhistview-dev)
if(HISTVIEW_PYTHON)
    list(APPEND histviewPackages python:python3-histview)
endif()
foreach(package ${histviewPackages})
    string(REGEX REPLACE ":.*" "" component ${package})
    string(REGEX REPLACE ".*:" "" name ${package})
    install(FILES "${debianDir}/copyright" "${debianDir}/changelog.Debian.gz"
        DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${name} COMPONENT ${component})
endforeach()

# Three packages, as a distribution splits them: histview, the programs for users,
# libhistview-dev, what building against the libraries takes, and python3-histview, the Python
# package. The programs link the libraries
# statically, so histview needs no package of them. Its dependencies come from dpkg-shlibdeps,
# which reads the shared libraries the programs link (freeglut, GL, the decoders, the C++ runtime)
# and names the packages and minimum versions of the distribution it is built on, where a fixed
# Depends line would go stale with each release (oneTBB's libtbb12 among them). libhistview-dev
# holds static libraries that leave the decoders and oneTBB to the program linking them, so it
# depends on their -dev packages.
set(CPACK_GENERATOR DEB)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL programs dev)
if(HISTVIEW_PYTHON)
    list(APPEND CPACK_COMPONENTS_ALL python)
endif()
set(CPACK_PACKAGE_NAME histview)
set(CPACK_PACKAGE_CONTACT "${HISTVIEW_MAINTAINER}")
set(CPACK_PACKAGE_VENDOR "The histview authors")
# Empty, so that CPack takes each package's one-line summary from the first line of its
# component's description instead of giving both the project's.
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "")
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE ${HISTVIEW_DEBIAN_RELEASE})
set(CPACK_DEBIAN_PACKAGE_SOURCE histview)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)

set(CPACK_DEBIAN_PROGRAMS_PACKAGE_NAME histview)
set(CPACK_DEBIAN_PROGRAMS_PACKAGE_SECTION graphics)
set(CPACK_DEBIAN_PROGRAMS_PACKAGE_SHLIBDEPS ON)
string(CONCAT CPACK_COMPONENT_PROGRAMS_DESCRIPTION
    "viewer of histogram equalization of images\n"
    "histview shows an image beside its histogram-equalized copy, with the\n"
    "histograms and cumulative histograms of both, in one window of six panels.\n"
    "bmpequalize equalizes the gray levels of an image file into an 8-bit gray\n"
    "file. A sample image comes in /usr/share/histview/tavi.bmp.")

set(CPACK_DEBIAN_DEV_PACKAGE_NAME libhistview-dev)
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS
    "libpng-dev, libjpeg62-turbo-dev | libjpeg-dev, libtiff-dev, libwebp-dev, libgif-dev, zlib1g-dev, libtbb-dev")
string(CONCAT CPACK_COMPONENT_DEV_DESCRIPTION
    "image reading and histogram libraries of histview (development files)\n"
    "The static libraries histview-image (reads and writes image files, and\n"
    "gives their gray image) and histview-dip (256-bin histograms and histogram\n"
    "equalization of 8-bit gray images), with their headers, a CMake package\n"
    "(find_package(histview)) and pkg-config files.")

# The module links the libraries statically, and the decoders and the C++ runtime as shared
# libraries, which dpkg-shlibdeps names; it is built for one Python version, the interpreter's,
# and imports numpy. histview.dask needs Dask and its distributed scheduler, which the rest does
# not.
set(CPACK_DEBIAN_PYTHON_PACKAGE_NAME python3-histview)
set(CPACK_DEBIAN_PYTHON_PACKAGE_SECTION python)
set(CPACK_DEBIAN_PYTHON_PACKAGE_SHLIBDEPS ON)
string(REGEX REPLACE "\\..*" "" pythonMajor "${HISTVIEW_PYTHON_RELEASE}")
string(REGEX REPLACE ".*\\." "" pythonMinor "${HISTVIEW_PYTHON_RELEASE}")
math(EXPR pythonNext "${pythonMinor} + 1")
string(CONCAT CPACK_DEBIAN_PYTHON_PACKAGE_DEPENDS "python3 (>= ${HISTVIEW_PYTHON_RELEASE}), "
    "python3 (<< ${pythonMajor}.${pythonNext}), python3-numpy")
set(CPACK_DEBIAN_PYTHON_PACKAGE_SUGGESTS "python3-dask, python3-distributed")
string(CONCAT CPACK_COMPONENT_PYTHON_DESCRIPTION
    "histogram equalization of images for Python (histview)\n"
    "The Python package histview: histogram equalization, CLAHE, histogram\n"
    "matching and exact matching on numpy arrays of uint8, gray or R G B, and\n"
    "the reading and writing of image files (BMP, PNG, JPEG, TIFF, WebP, GIF and\n"
    "PNM). histview.dask runs the methods on Dask arrays larger than memory and\n"
    "on many files across a Dask cluster.")
include(CPack)
