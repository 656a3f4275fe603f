# KELVRA_SANITIZE selects one sanitizer build for the whole tree:
#   address -> AddressSanitizer + UndefinedBehaviorSanitizer
#   thread  -> ThreadSanitizer
if(KELVRA_SANITIZE STREQUAL "address")
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
  add_compile_definitions(KELVRA_SANITIZED=1)
elseif(KELVRA_SANITIZE STREQUAL "thread")
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    # asio's fences are not modelled by the sanitizer; GCC says so for every use.
    add_compile_options(-Wno-tsan)
  endif()
  add_link_options(-fsanitize=thread)
  add_compile_definitions(KELVRA_SANITIZED=1 KELVRA_TSAN=1)
elseif(NOT KELVRA_SANITIZE STREQUAL "")
  message(FATAL_ERROR "KELVRA_SANITIZE must be empty, 'address' or 'thread', not '${KELVRA_SANITIZE}'")
endif()
if(NOT KELVRA_SANITIZE STREQUAL "" AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  # The sanitizers' instrumentation defeats GCC's flow analysis: <regex> alone
  # gives dozens of "may be used uninitialized" warnings in libstdc++ that the
  # normal build does not. The normal build keeps the warning.
  add_compile_options(-Wno-maybe-uninitialized)
endif()
