# The console's exit status and error lines, --strict, and standard output that carries
# only JSON in JSON mode.
file(MAKE_DIRECTORY "${WORK}")

# run(NAME SCRIPT_TEXT ARGS...): runs the console on a script; sets status, out, err.
function(run name text)
  file(WRITE "${WORK}/${name}.script" "${text}")
  execute_process(COMMAND "${CONSOLE}" ${ARGN} --script "${WORK}/${name}.script"
                  OUTPUT_VARIABLE o ERROR_VARIABLE e RESULT_VARIABLE s TIMEOUT 60)
  set(status "${s}" PARENT_SCOPE)
  set(out "${o}" PARENT_SCOPE)
  set(err "${e}" PARENT_SCOPE)
endfunction()

# expect(WHAT CONDITION...): fails with WHAT unless the if() condition holds.
function(expect what)
  if(NOT (${ARGN}))
    message(FATAL_ERROR "${what}\n--- output:\n${out}--- errors:\n${err}")
  endif()
endfunction()

# Every line of standard output is a JSON object.
function(expect_json_lines)
  # A ";" inside a JSON text (a conference identifier) must not split the list.
  string(REPLACE ";" "," safe "${out}")
  string(REPLACE "\n" ";" jsonLines "${safe}")
  set(count 0)
  foreach(line IN LISTS jsonLines)
    if(line STREQUAL "")
      continue()
    endif()
    string(JSON type ERROR_VARIABLE problem TYPE "${line}")
    if(problem OR NOT type STREQUAL "OBJECT")
      message(FATAL_ERROR "not a JSON object on standard output: ${line}")
    endif()
    math(EXPR count "${count} + 1")
  endforeach()
  if(count LESS 10)
    message(FATAL_ERROR "too little output: ${out}")
  endif()
endfunction()

set(bad "echo before\nstatus 999\ncontact add abc\nsleep abc\necho after\n")

# A script goes on after an error, then exits with 1; one line per error, with its place.
run(errors "${bad}")
expect("a script with errors must exit with 1, not ${status}" status EQUAL 1)
expect("the script goes on after an error" out MATCHES "after")
string(REGEX MATCHALL "error: [^\n]*" errorLines "${err}")
list(LENGTH errorLines errorCount)
expect("three errors, one line each" errorCount EQUAL 3)
expect("the error names the line" err MATCHES "error: [^\n]*errors.script:2: unknown status")
expect_json_lines()

# --strict stops at the first one.
run(strict "${bad}" --strict)
expect("--strict must exit with 1, not ${status}" status EQUAL 1)
expect("--strict stops at the first error" NOT out MATCHES "after")
string(REGEX MATCHALL "error: [^\n]*" errorLines "${err}")
list(LENGTH errorLines errorCount)
expect("--strict reports one error" errorCount EQUAL 1)

# A failed wait is an error too.
run(wait "wait HM_NOTIFY \"nigdy\" timeout=0.1\n")
expect("a failed wait must exit with 1, not ${status}" status EQUAL 1)
expect("the wait's error line" err MATCHES "timed out after 0.1 s waiting for HM_NOTIFY")

# The demo in JSON mode: it succeeds, and standard output is only JSON, the network's
# banner and the summary included.
file(READ "${DEMO}" demo)
get_filename_component(demoFolder "${DEMO}" DIRECTORY)
file(COPY "${demoFolder}/slonce.png" DESTINATION "${WORK}")  # the picture it sends
run(demo "${demo}" --hosts 3 --summary)
expect("the demo in JSON mode must exit with 0, not ${status}" status EQUAL 0)
expect("nothing on standard error" NOT err MATCHES ".")
expect_json_lines()
expect("the banner is JSON" out MATCHES "\"network\":\"local\"")
expect("the summary is JSON" out MATCHES "\"summary\":")
# It ends with the summary: what each host saw, then the time of each step.
string(REGEX MATCH "[^\n]*\n$" lastLine "${out}")
expect("the demo ends with the steps' times" lastLine MATCHES "^{\"steps\":\\[{\"step\":\"Three accounts")

# A bad command line exits with 2: a script that cannot be opened and a module that does
# not load (no file, or not a module) count too.
file(WRITE "${WORK}/not-a-module.so" "not a module")
foreach(arguments "--net;bogus" "--hosts;0" "--frobnicate" "--net;live;--hub;127.0.0.1:1"
        "--script;${WORK}/no-such.script" "--module;${WORK}/no-such.so"
        "--module;${WORK}/not-a-module.so" "--module;${WORK}/not-a-module.so;--hosts;2"
        "--proxy;127.0.0.1" "--proxy;127.0.0.1:0" "--proxy;127.0.0.1:8x")
  execute_process(COMMAND "${CONSOLE}" ${arguments} RESULT_VARIABLE s OUTPUT_QUIET ERROR_QUIET
                  TIMEOUT 20)
  if(NOT s EQUAL 2)
    message(FATAL_ERROR "plover-console ${arguments} must exit with 2, not ${s}")
  endif()
endforeach()

# --version names the console's version and the module's, as the module answers.
execute_process(COMMAND "${CONSOLE}" --version RESULT_VARIABLE s OUTPUT_VARIABLE o
                ERROR_VARIABLE e TIMEOUT 20)
if(NOT s EQUAL 0 OR NOT o MATCHES "plover-console [0-9.]+\n" OR NOT o MATCHES ": Plover 1\\.0\\.18\\.0")
  message(FATAL_ERROR "plover-console --version exited with ${s}:\n${o}${e}")
endif()

# The demo as `make demo` runs it ends, after the log-off, with a table of what each host
# saw, the transfer with its speed, and the time each step took.
run(demoPretty "${demo}" --hosts 3 --summary --pretty --quiet-start)
expect("the readable demo must exit with 0, not ${status}" status EQUAL 0)
string(FIND "${out}" "-> HM_DEINIT" lastDeinit REVERSE)
string(FIND "${out}" "host  account  status" tableAt)
expect("the summary table comes after the log-off" tableAt GREATER lastDeinit)
expect("one row per host" out MATCHES "\nA +1234567 +offline[^\n]*\nB +1234567 [^\n]*\nC +2345678 ")
expect("the transfer with its speed" out MATCHES "\\[B\\] transfer \"notatki.txt\" with Alicja: Zakończono, 48 B at [0-9.]+ KB/s")
expect("the time of each step" out MATCHES "\nseconds +step\n[0-9]+\\.[0-9]+ +Three accounts")
