# Module resources embedded at build time.
#
#   corvane_add_resources(<target> <listfile>)
#       Embeds every resource named in the list file. Each line is
#           TYPE NAME [LANGUAGE] FILE
#       with FILE relative to the list file (quote a path with spaces) and '#' starting a
#       comment. TYPE and NAME are each a decimal number (an integer id, 1 to 65535) or a
#       word (a string, compared case-insensitively at run time); for TYPE the keywords
#       RCDATA (10), STRING (6), VERSION (16) and MESSAGETABLE (11) name the predefined
#       numeric types, and any other word is a type name of its own, so "RT_RCDATA" is the
#       string type of that name, never type 10. LANGUAGE is a decimal language id
#       (default 0, neutral). A STRING resource's NAME is its string id for LoadStringW and
#       its file holds the UTF-8 text.
#
#   corvane_add_resource(<target> TYPE NAME FILE [LANGUAGE <id>])
#       Embeds one more resource, typically a file that the build itself produces: give
#       its absolute path (a relative one is taken from the current source folder). A file
#       made by an add_custom_command of the same folder is made before it is embedded;
#       one made in another folder needs add_dependencies(<target> <its target>).
#
# The resources of a target become one generated source file of the target, rewritten
# whenever a resource file or the list changes; when the module loads, that file
# registers its table with the platform under the module's handle, and unregisters it
# when the module unloads. Add resources to the shared library or program itself, not
# to a static library linked into it (the linker would drop the unreferenced table).
# Both functions must be called in the folder that defines the target.

set(CORVANE_RESOURCES_EMBED_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/resources/embed.cmake)

# Sets out to "i<id>" for an integer id or "s<word>" for a string; where says where the
# value came from, for error messages.
function(_corvane_resource_key out value kind where)
    if(value MATCHES "^[0-9]+$")
        if(value LESS 1 OR value GREATER 65535)
            message(FATAL_ERROR "${where}: resource ${kind} ${value} is not between 1 and 65535")
        endif()
        math(EXPR value "${value}")  # drops leading zeros
        set(${out} "i${value}" PARENT_SCOPE)
        return()
    endif()
    if(kind STREQUAL "type")
        string(TOUPPER "${value}" upper)
        foreach(keyword IN ITEMS STRING:6 RCDATA:10 MESSAGETABLE:11 VERSION:16)
            string(REPLACE ":" ";" pair "${keyword}")
            list(GET pair 0 word)
            list(GET pair 1 id)
            if(upper STREQUAL word)
                set(${out} "i${id}" PARENT_SCOPE)
                return()
            endif()
        endforeach()
    endif()
    if(NOT value MATCHES "^[A-Za-z_][A-Za-z0-9_.-]*$")
        message(FATAL_ERROR "${where}: resource ${kind} '${value}' is neither a number nor a word")
    endif()
    set(${out} "s${value}" PARENT_SCOPE)
endfunction()

function(_corvane_add_resource_entry target type name language file where)
    if(NOT TARGET ${target})
        message(FATAL_ERROR "${where}: ${target} is not a target")
    endif()
    get_target_property(target_dir ${target} SOURCE_DIR)
    if(NOT target_dir STREQUAL CMAKE_CURRENT_SOURCE_DIR)
        message(FATAL_ERROR "${where}: resources of ${target} must be added in ${target_dir}")
    endif()
    _corvane_resource_key(type_key "${type}" type "${where}")
    _corvane_resource_key(name_key "${name}" name "${where}")
    if(NOT language MATCHES "^[0-9]+$" OR language GREATER 65535)
        message(FATAL_ERROR "${where}: language '${language}' is not a number from 0 to 65535")
    endif()
    math(EXPR language "${language}")
    set_property(TARGET ${target} APPEND PROPERTY CORVANE_RESOURCES
                 "${type_key}|${name_key}|${language}|${file}")
    get_target_property(deferred ${target} CORVANE_RESOURCES_DEFERRED)
    if(NOT deferred)
        set_property(TARGET ${target} PROPERTY CORVANE_RESOURCES_DEFERRED TRUE)
        # At the end of the folder every resource of the target is known. A deferred call
        # expands its arguments only when it runs, so the name is spliced in now.
        cmake_language(EVAL CODE "cmake_language(DEFER CALL _corvane_generate_resources [==[${target}]==])")
    endif()
endfunction()

function(corvane_add_resources target listfile)
    get_filename_component(listfile "${listfile}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_SOURCE_DIR}")
    get_filename_component(base "${listfile}" DIRECTORY)
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${listfile}")
    file(READ "${listfile}" text)
    string(REPLACE ";" "\\;" text "${text}")
    string(REPLACE "\n" ";" lines "${text}")
    set(number 0)
    foreach(line IN LISTS lines)
        math(EXPR number "${number} + 1")
        string(REGEX REPLACE "#.*$" "" line "${line}")
        string(STRIP "${line}" line)
        if(line STREQUAL "")
            continue()
        endif()
        separate_arguments(fields UNIX_COMMAND "${line}")
        list(LENGTH fields count)
        set(where "${listfile}:${number}")
        if(count EQUAL 3)
            list(GET fields 0 type)
            list(GET fields 1 name)
            set(language 0)
            list(GET fields 2 file)
        elseif(count EQUAL 4)
            list(GET fields 0 type)
            list(GET fields 1 name)
            list(GET fields 2 language)
            list(GET fields 3 file)
        else()
            message(FATAL_ERROR "${where}: expected TYPE NAME [LANGUAGE] FILE")
        endif()
        get_filename_component(file "${file}" ABSOLUTE BASE_DIR "${base}")
        if(NOT EXISTS "${file}")
            message(FATAL_ERROR "${where}: no file ${file}")
        endif()
        _corvane_add_resource_entry(${target} "${type}" "${name}" "${language}" "${file}" "${where}")
    endforeach()
endfunction()

function(corvane_add_resource target type name file)
    cmake_parse_arguments(ARG "" "LANGUAGE" "" ${ARGN})
    if(NOT DEFINED ARG_LANGUAGE)
        set(ARG_LANGUAGE 0)
    endif()
    get_filename_component(file "${file}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_SOURCE_DIR}")
    _corvane_add_resource_entry(${target} "${type}" "${name}" "${ARG_LANGUAGE}" "${file}"
                                "corvane_add_resource(${target} ${type} ${name})")
endfunction()

function(_corvane_generate_resources target)
    get_target_property(entries ${target} CORVANE_RESOURCES)
    set(dir ${CMAKE_CURRENT_BINARY_DIR}/${target}_resources)
    set(manifest ${dir}/manifest.cmake)
    set(output ${dir}/${target}_resources.cpp)
    set(content "# The resources of ${target}, written by corvane_add_resources.\n")
    set(files "")
    foreach(entry IN LISTS entries)
        string(APPEND content "list(APPEND CORVANE_RESOURCE_ENTRIES [==[${entry}]==])\n")
        string(REGEX REPLACE "^[^|]*\\|[^|]*\\|[^|]*\\|" "" file "${entry}")
        list(APPEND files "${file}")
    endforeach()
    # Rewritten only when it changes, so that an unchanged list rebuilds nothing.
    set(previous "")
    if(EXISTS ${manifest})
        file(READ ${manifest} previous)
    endif()
    if(NOT previous STREQUAL content)
        file(WRITE ${manifest} "${content}")
    endif()
    add_custom_command(
        OUTPUT ${output}
        COMMAND ${CMAKE_COMMAND} -DMANIFEST=${manifest} -DOUTPUT=${output}
                -P ${CORVANE_RESOURCES_EMBED_SCRIPT}
        DEPENDS ${manifest} ${CORVANE_RESOURCES_EMBED_SCRIPT} ${files}
        COMMENT "Embedding the resources of ${target}"
        VERBATIM)
    target_sources(${target} PRIVATE ${output})
endfunction()
