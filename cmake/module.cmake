# COM server modules of the project (the components and the system itself).
#
#   corvane_add_module(<name> SOURCES <file>... [RESOURCES <list>] [TYPELIB <table.cpp>]
#                      [LIBS <library>...])
#       A shared library <name>.so (no "lib" prefix) in the build's library folder, built
#       with hidden visibility (only the four entry points, marked for export, are seen),
#       without gnu_unique symbols (so CoFreeUnusedLibraries can really unload it),
#       linked with the platform layer and LIBS; RESOURCES is a resource list (see
#       resources.cmake), TYPELIB a type-library table source (see typelib.cmake) that is
#       also compiled into the module for IDispatch.
function(corvane_add_module name)
    cmake_parse_arguments(ARG "" "RESOURCES;TYPELIB" "SOURCES;LIBS" ${ARGN})
    add_library(${name} MODULE ${ARG_SOURCES} ${ARG_TYPELIB})
    set_target_properties(${name} PROPERTIES PREFIX "" CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON)
    target_compile_options(${name} PRIVATE -fno-gnu-unique)
    target_link_libraries(${name} PRIVATE corvane_platform ${ARG_LIBS})
    if(ARG_RESOURCES)
        corvane_add_resources(${name} ${ARG_RESOURCES})
    endif()
    if(ARG_TYPELIB)
        corvane_add_typelib(${name} ${ARG_TYPELIB} LIBS ${ARG_LIBS})
    endif()
endfunction()
