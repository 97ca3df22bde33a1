# histview_library(TARGET): makes the library TARGET installable as histview::TARGET.
#
# Its file is libhistview-TARGET (.a, or .so with BUILD_SHARED_LIBS=ON), so that a system-wide
# install does not claim a name as broad as libimage. A shared library gets the SONAME
# libhistview-TARGET.so.MAJOR and exports only the names listed in exports.map beside its
# sources: the functions its public headers declare. Everything else, the kernels included, is
# local to the library; the headers themselves carry no export annotations.
function(histview_library target)
    set_target_properties(${target} PROPERTIES
        OUTPUT_NAME histview-${target}
        EXPORT_NAME ${target}
        VERSION ${PROJECT_VERSION}
        SOVERSION ${PROJECT_VERSION_MAJOR}
        INSTALL_RPATH "")
    get_target_property(type ${target} TYPE)
    if(type STREQUAL "SHARED_LIBRARY")
        get_target_property(sourceDir ${target} SOURCE_DIR)
        set(map "${sourceDir}/exports.map")
        target_link_options(${target} PRIVATE "LINKER:--version-script=${map}")
        set_target_properties(${target} PROPERTIES LINK_DEPENDS "${map}")
    endif()
endfunction()

# Installed programs find shared libraries of the same install, wherever its prefix is; the
# libraries need none (histview_library clears theirs).
if(BUILD_SHARED_LIBS)
    file(RELATIVE_PATH libFromBin "/${CMAKE_INSTALL_BINDIR}" "/${CMAKE_INSTALL_LIBDIR}")
    set(CMAKE_INSTALL_RPATH "$ORIGIN/${libFromBin}")
endif()
