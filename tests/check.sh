# The shell tests' common part. Source it, then:
#   check DESCRIPTION COMMAND...   runs COMMAND in this shell and prints
#                                  "ok: DESCRIPTION" or "FAIL: DESCRIPTION";
#                                  what COMMAND printed is shown only when it
#                                  failed, indented under the FAIL line
#   finish                         prints "N passed, N failed" and returns
#                                  non-zero if anything failed
# A script ends with `finish`, so that its exit status is the tests' result.
check_passed=0
check_failed=0
check_output=$(mktemp)

check() {  # check DESCRIPTION COMMAND...
    local what=$1 status=0
    shift
    "$@" >"$check_output" 2>&1 || status=$?
    if ((status == 0)); then
        echo "ok: $what"
        check_passed=$((check_passed + 1))
    else
        echo "FAIL: $what"
        sed 's/^/    /' "$check_output"
        check_failed=$((check_failed + 1))
    fi
    return 0
}

finish() {
    rm -f "$check_output"
    echo "$check_passed passed, $check_failed failed"
    ((check_failed == 0))
}
