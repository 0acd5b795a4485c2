# quill_warnings(<target>): the project's warning set on one target.
function(quill_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra)
  if(QUILL_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()
