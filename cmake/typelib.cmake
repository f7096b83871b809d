# Type libraries generated from their C++ table.
#
#   corvane_add_typelib(<target> <table source> [ID <n>] [LIBS <library>...])
#       Builds a generator program from the table source (which defines the table and the
#       static platform::typelib::LibraryRegistration that makes it known), runs it to
#       write the binary form to <library output folder>/<target>.tlb and embeds that file
#       in <target> as resource TYPELIB <n> (default 1). The generator compiles the table
#       source with <target>'s include directories and compile definitions and links the
#       LIBS given. Add the table source to <target> as well: its bindings serve IDispatch.
#       Call it in the folder that defines <target>, after the target.
function(corvane_add_typelib target table)
    cmake_parse_arguments(ARG "" "ID" "LIBS" ${ARGN})
    if(NOT ARG_ID)
        set(ARG_ID 1)
    endif()
    get_filename_component(table "${table}" ABSOLUTE)
    set(generator ${target}_typelib_generator)
    set(main ${CMAKE_CURRENT_BINARY_DIR}/${generator}.cpp)
    file(CONFIGURE OUTPUT ${main} CONTENT [=[
// Generated: writes the one type library registered by the table source to argv[1].
#include "platform/TypeLib.h"
int main(int argc, char** argv) { return platform::typelib::GeneratorMain(argc, argv); }
]=])
    add_executable(${generator} ${main} ${table})
    corvane_helper_program(${generator})
    target_link_libraries(${generator} PRIVATE corvane_platform ${ARG_LIBS})
    target_include_directories(${generator} PRIVATE
        $<TARGET_PROPERTY:${target},INCLUDE_DIRECTORIES>)
    target_compile_definitions(${generator} PRIVATE
        $<TARGET_PROPERTY:${target},COMPILE_DEFINITIONS>)

    set(output ${CMAKE_LIBRARY_OUTPUT_DIRECTORY}/${target}.tlb)
    add_custom_command(OUTPUT ${output}
        COMMAND ${generator} ${output}
        DEPENDS ${generator}
        COMMENT "Generating the type library of ${target}"
        VERBATIM)
    add_custom_target(${target}_typelib DEPENDS ${output})
    add_dependencies(${target} ${target}_typelib)
    set_property(TARGET ${target} PROPERTY CORVANE_TYPELIB_FILE ${output})
    if(COMMAND corvane_add_resource)
        corvane_add_resource(${target} TYPELIB ${ARG_ID} ${output})
    else()
        message(AUTHOR_WARNING "corvane_add_typelib: no resource support; ${target} gets no TYPELIB resource")
    endif()
endfunction()
