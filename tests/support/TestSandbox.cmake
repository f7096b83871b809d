# The sandbox every test runs in (cmake -DMODE=setup|check -DROOT=<folder> -P this file):
# an empty temporary folder, ROOT/tmp, and an empty home, ROOT/home, which the test presets
# give as TMPDIR, HOME and XDG_DATA_HOME. Tests make their own platform folders; the check
# after the last test fails the run when anything was left in the temporary folder or
# written into the home (a test that strayed into the user's platform folder,
# $XDG_DATA_HOME/corvane or ~/.local/share/corvane), even where the code that wrote there
# swallowed every error.
foreach(folder IN ITEMS tmp home)
    if(MODE STREQUAL "setup")
        file(REMOVE_RECURSE "${ROOT}/${folder}")
        file(MAKE_DIRECTORY "${ROOT}/${folder}")
    elseif(MODE STREQUAL "check")
        file(GLOB_RECURSE left LIST_DIRECTORIES true RELATIVE "${ROOT}/${folder}" "${ROOT}/${folder}/*")
        if(left)
            list(JOIN left "\n  " shown)
            message(SEND_ERROR "the tests left these in ${ROOT}/${folder}:\n  ${shown}")
        endif()
    else()
        message(FATAL_ERROR "MODE must be setup or check")
    endif()
endforeach()
