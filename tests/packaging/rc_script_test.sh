#!/usr/bin/env bash
# Runs the FreeBSD rc.d script against a small stand-in for /etc/rc.subr and checks the
# daemon(8) command line it would run, its start checks and how it stops the agent.
# Usage: rc_script_test.sh SOURCE_DIR
set -euo pipefail

src=${1:?usage: rc_script_test.sh SOURCE_DIR}
script=$src/packaging/freebsd/opnsense_agent

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

sh -n "$script" || fail "sh -n reports a syntax error"

# The stand-in keeps the parts of rc.subr that the script relies on: rc.conf loading,
# checkyesno, the "one" and "fast" prefixes and the enable check, rc_flags, start_precmd,
# restart as restart_precmd then stop then start (the stop recorded in $RECORD.stop), and the
# eval that turns "$command $rc_flags $command_args" into words. Instead of running
# anything it writes the words, one per line, to $RECORD. Its extra argument "show"
# records what start would run without start_precmd's checks.
cat >"$work/rc.subr" <<'EOF'
checkyesno() {
  eval _value=\$$1
  case $_value in
  [Yy][Ee][Ss] | [Tt][Rr][Uu][Ee] | [Oo][Nn] | 1) return 0 ;;
  *) return 1 ;;
  esac
}
warn() { echo "$0: WARNING: $*" >&2; }
err() { echo "$0: ERROR: $*" >&2; exit "$1"; }
load_rc_config() { [ -r "$RC_CONF" ] && . "$RC_CONF"; return 0; }
record() {
  eval "set -- $*"
  printf '%s\n' "$@" >"$RECORD"
}
run_rc_command() {
  rc_arg=$1
  case $rc_arg in
  fast*) rc_arg=${rc_arg#fast}; rc_fast=yes ;;
  one*) rc_arg=${rc_arg#one}; eval "$rcvar=YES" ;;
  esac
  if ! checkyesno "$rcvar"; then
    echo "Cannot '$rc_arg' $name. Set $rcvar to YES in /etc/rc.conf"
    return 0
  fi
  eval rc_flags=\$${name}_flags
  case $rc_arg in
  start)
    if [ -n "$start_precmd" ] && ! eval "$start_precmd"; then
      warn "failed precmd routine for $name"
      return 1
    fi
    record "$command $rc_flags $command_args"
    ;;
  show)
    record "$command $rc_flags $command_args"
    ;;
  stop)
    record "kill -${sig_stop:-TERM} $pidfile ${procname:-$command}"
    ;;
  restart)
    if [ -n "$restart_precmd" ] && ! eval "$restart_precmd"; then
      warn "failed precmd routine for $name"
      return 1
    fi
    # rc.subr runs the stop and the start in subshells; the record keeps both.
    (RECORD=$RECORD.stop; run_rc_command stop)
    (run_rc_command ${rc_fast:+fast}start)
    ;;
  status)
    eval "$status_cmd"
    ;;
  esac
}
# The agent's pid, from where the test put it rather than from /var/run.
check_pidfile() { [ -r "$CHILD_PID_FILE" ] && cat "$CHILD_PID_FILE"; }
EOF

# The script with the stand-in in place of /etc/rc.subr and an agent binary that exists.
# The stand-in agent answers -check with a line and the status $CHECK_STATUS, and adds
# the arguments it was checked with to $CHECK_RECORD.
agent=$work/sbin/opnsense-agent
mkdir -p "$work/sbin"
cat >"$agent" <<'EOF'
#!/bin/sh
if [ "$1" = -check ]; then
  printf '%s\n' "$@" >>"$CHECK_RECORD"
  [ "$4" != -state ] || [ -d "$(dirname "$5")" ] || echo "(no state directory yet)" >>"$CHECK_RECORD"
  echo "server https://events.example: cannot connect to the server"
  exit "${CHECK_STATUS:-0}"
fi
EOF
chmod 755 "$agent"
# logger(1) stand-in: what would go to syslog, with its options, lands in $work/syslog.
cat >"$work/logger" <<EOF
#!/bin/sh
while IFS= read -r line; do printf '%s|%s\\n' "\$*" "\$line"; done >>"$work/syslog"
EOF
chmod 755 "$work/logger"
sed -e "s|^\. /etc/rc.subr\$|. $work/rc.subr|" \
  -e "s|^opnsense_agent_bin=.*|opnsense_agent_bin=$agent|" \
  -e "s|^opnsense_agent_logger=.*|opnsense_agent_logger=$work/logger|" "$script" >"$work/opnsense_agent"
grep -q "^\. $work/rc.subr\$" "$work/opnsense_agent" || fail "the script does not source /etc/rc.subr"
grep -q "^opnsense_agent_bin=$agent\$" "$work/opnsense_agent" || fail "the agent's path is not set"
grep -q "^opnsense_agent_logger=$work/logger\$" "$work/opnsense_agent" || fail "logger's path is not set"

# run NAME ARG RC_CONF_TEXT [CHECK_STATUS]: runs the script with ARG; its output, the
# recorded command line and the arguments of the agent's -check run land in
# $work/NAME.out, $work/NAME.cmd and $work/NAME.check.
run() {
  local case_name=$1 arg=$2 conf=$3 check_status=${4:-0}
  printf '%s\n' "$conf" >"$work/$case_name.conf"
  RC_CONF=$work/$case_name.conf RECORD=$work/$case_name.cmd \
    CHECK_RECORD=$work/$case_name.check CHECK_STATUS=$check_status \
    sh "$work/opnsense_agent" "$arg" >"$work/$case_name.out" 2>&1 || true
}

# expect_cmd NAME WORD...: the recorded command line is exactly these words.
expect_cmd() {
  local case_name=$1
  shift
  local want got
  want=$(printf '%s\n' "$@")
  got=$(cat "$work/$case_name.cmd" 2>/dev/null || echo "(nothing run)")
  if [ "$got" != "$want" ]; then
    fail "$case_name: command line"
    diff <(echo "$want") <(echo "$got") >&2 || true
    cat "$work/$case_name.out" >&2
  fi
}

# Permission bits in octal, with GNU or BSD stat.
mode_of() { stat -c %a "$1" 2>/dev/null || stat -f %Lp "$1"; }

expect_nothing_run() {
  [ ! -e "$work/$1.cmd" ] || fail "$1: ran $(tr '\n' ' ' <"$work/$1.cmd")"
}

expect_output() {
  grep -qF -- "$2" "$work/$1.out" || fail "$1: output lacks '$2': $(cat "$work/$1.out")"
}

# Defaults. The default paths lie outside the test's reach, so start_precmd's checks
# are left out here; they are covered below.
run defaults show 'opnsense_agent_enable=YES'
expect_cmd defaults /usr/sbin/daemon \
  -P /var/run/opnsense_agent.pid -p /var/run/opnsense_agent.child.pid -r -f \
  -H -o /var/log/opnsense-agent.log \
  "$agent" -config /usr/local/etc/opnsense-agent/agent.json \
  -state /var/db/opnsense-agent/state.json

# Custom paths and flags: the state directory is made private, the flags follow the
# agent's own options instead of going to daemon(8).
mkdir -p "$work/etc"
echo '{}' >"$work/etc/agent.json"
run custom start "opnsense_agent_enable=YES
opnsense_agent_config=$work/etc/agent.json
opnsense_agent_state=$work/db/agent/state.json
opnsense_agent_logfile=$work/log/agent.log
opnsense_agent_flags='-extra value'"
expect_cmd custom /usr/sbin/daemon \
  -P /var/run/opnsense_agent.pid -p /var/run/opnsense_agent.child.pid -r -f \
  -H -o "$work/log/agent.log" \
  "$agent" -config "$work/etc/agent.json" -state "$work/db/agent/state.json" -extra value
if [ -d "$work/db/agent" ]; then
  mode=$(mode_of "$work/db/agent")
  [ "$mode" = 700 ] || fail "custom: state directory has mode $mode, want 700"
else
  fail "custom: state directory not created"
fi

# Syslog instead of the log file.
run syslog start "opnsense_agent_enable=YES
opnsense_agent_syslog=YES
opnsense_agent_config=$work/etc/agent.json
opnsense_agent_state=$work/db/agent/state.json"
expect_cmd syslog /usr/sbin/daemon \
  -P /var/run/opnsense_agent.pid -p /var/run/opnsense_agent.child.pid -r -f \
  -S -T opnsense-agent \
  "$agent" -config "$work/etc/agent.json" -state "$work/db/agent/state.json"

# An existing state directory keeps its mode: the state path may name a shared one.
mkdir -p "$work/shared"
chmod 755 "$work/shared"
run shared_dir start "opnsense_agent_enable=YES
opnsense_agent_config=$work/etc/agent.json
opnsense_agent_state=$work/shared/state.json"
[ -e "$work/shared_dir.cmd" ] || fail "shared_dir: not started: $(cat "$work/shared_dir.out")"
mode=$(mode_of "$work/shared")
[ "$mode" = 755 ] || fail "shared_dir: existing directory changed to mode $mode"

# No configuration file: nothing is started and the message says what to do.
run no_config start "opnsense_agent_enable=YES
opnsense_agent_config=$work/etc/missing.json
opnsense_agent_state=$work/db/agent/state.json"
expect_nothing_run no_config
expect_output no_config "$work/etc/missing.json not found"
expect_output no_config "agent.json.sample"

# Start runs the agent's -check on the configuration and the state file first (the state
# directory made before it: the check tries a save there).
[ "$(cat "$work/custom.check" 2>/dev/null)" = "$(printf '%s\n' -check -config "$work/etc/agent.json" \
  -state "$work/db/agent/state.json")" ] ||
  fail "custom: -check ran as: $(cat "$work/custom.check" 2>/dev/null || echo "(not at all)")"

# A failed check does not stop a start (OPNsense starts the agent this way at boot, often
# before the network or the server is up; the agent waits and retries): the operator sees
# why, and the check's lines go to the agent's log, the file or syslog under its tag.
checked_conf="opnsense_agent_enable=YES
opnsense_agent_config=$work/etc/agent.json
opnsense_agent_state=$work/db/agent/state.json
opnsense_agent_logfile=$work/log/checked.log"
mkdir -p "$work/log"
run check_fails start "$checked_conf" 1
[ -e "$work/check_fails.cmd" ] || fail "check_fails: not started: $(cat "$work/check_fails.out")"
expect_output check_fails "cannot connect to the server"
expect_output check_fails "-check failed; starting all the same"
grep -q '^[0-9/]* [0-9:]* server https://events.example: cannot connect to the server$' \
  "$work/log/checked.log" || fail "check_fails: the log lacks the check's line: $(cat "$work/log/checked.log")"
run check_fails_syslog start "$checked_conf
opnsense_agent_syslog=YES" 1
[ -e "$work/check_fails_syslog.cmd" ] || fail "check_fails_syslog: not started"
grep -qx -- '-t opnsense-agent -p daemon.notice|server https://events.example: cannot connect to the server' \
  "$work/syslog" || fail "check_fails_syslog: syslog got: $(cat "$work/syslog" 2>/dev/null)"
run check_fails_at_boot faststart "$checked_conf" 1
[ -e "$work/check_fails_at_boot.cmd" ] ||
  fail "check_fails_at_boot: not started: $(cat "$work/check_fails_at_boot.out")"
expect_output check_fails_at_boot "-check failed; starting all the same"
run check_passes start "$checked_conf"
if grep -q "check failed" "$work/check_passes.out"; then fail "check_passes: said it failed"; fi

# A restart (Apply) checks before it stops the agent: a failed check leaves a running agent
# alone (fastrestart restarts all the same); with none running it starts one, for there is
# nothing to keep. A passing check is not run again by the start.
export CHILD_PID_FILE=$work/running.pid
echo $$ >"$CHILD_PID_FILE"
run restart_check_fails restart "$checked_conf" 1
[ ! -e "$work/restart_check_fails.cmd.stop" ] || fail "restart_check_fails: the agent was stopped"
expect_nothing_run restart_check_fails
expect_output restart_check_fails "-check failed; not restarting, the running agent"
rm -f "$CHILD_PID_FILE"
run restart_none_running restart "$checked_conf" 1
[ -e "$work/restart_none_running.cmd" ] ||
  fail "restart_none_running: not started: $(cat "$work/restart_none_running.out")"
expect_output restart_none_running "no agent runs; starting it all the same"
if grep -q "goes on" "$work/restart_none_running.out"; then
  fail "restart_none_running: says a running agent goes on"
fi
[ "$(grep -c . "$work/restart_none_running.check")" -eq 5 ] ||
  fail "restart_none_running: -check ran more than once"
run restart restart "$checked_conf"
[ -e "$work/restart.cmd.stop" ] || fail "restart: the agent was not stopped"
[ -e "$work/restart.cmd" ] || fail "restart: not started again: $(cat "$work/restart.out")"
[ "$(grep -c . "$work/restart.check")" -eq 5 ] || fail "restart: -check ran more than once"
run fastrestart fastrestart "$checked_conf" 1
[ -e "$work/fastrestart.cmd" ] || fail "fastrestart: not started again: $(cat "$work/fastrestart.out")"

# Not enabled by default; onestart starts it all the same.
run disabled start "opnsense_agent_config=$work/etc/agent.json
opnsense_agent_state=$work/db/agent/state.json"
expect_nothing_run disabled
run onestart onestart "opnsense_agent_config=$work/etc/agent.json
opnsense_agent_state=$work/db/agent/state.json"
[ -e "$work/onestart.cmd" ] || fail "onestart: not started: $(cat "$work/onestart.out")"

# Stop: SIGTERM to the supervisor named in the pidfile, so it is not restarted.
run stop stop 'opnsense_agent_enable=YES'
expect_cmd stop kill -TERM /var/run/opnsense_agent.pid /usr/sbin/daemon

# Status: SIGUSR1 to the agent, which logs its status lines, and the newest of them shown.
status_log=$work/log/status.log
mkdir -p "$work/log"
printf '%s\n' "2026/12/16 11:00:00 status filterlog: old" "2026/12/16 11:00:00 status delivery: old" \
  "2026/12/16 11:30:00 send failed (1 events), retrying in 1s: x" >"$status_log"
# A server's reason phrase is logged inside the agent's own lines: one that holds the
# status's words must never become a status line.
sh -c "trap 'printf \"%s\\n\" \"2026/12/16 12:00:00 status filterlog: new\" \
  \"2026/12/16 12:00:00 status delivery: new\" \
  \"2026/12/16 12:00:01 send failed (1 events), retrying in 1s: /v1/events: server returned 500 x status filterlog: spoofed\" \
  \"2026/12/16 12:00:01 heartbeat failed: /v1/heartbeat: server returned 500 x status delivery: spoofed\" >>$status_log' USR1
  while :; do sleep 0.1; done" &
stand_in=$!
export CHILD_PID_FILE=$work/agent.child.pid
echo "$stand_in" >"$CHILD_PID_FILE"
sleep 0.3
run status status "opnsense_agent_enable=YES
opnsense_agent_logfile=$status_log"
kill "$stand_in" 2>/dev/null || true
expect_output status "opnsense_agent is running as pid $stand_in."
expect_output status "status filterlog: new"
expect_output status "status delivery: new"
if grep -q "old" "$work/status.out"; then fail "status: shows an older status"; fi
if grep -q "spoofed" "$work/status.out"; then fail "status: a server's text became a status line"; fi
rm -f "$work/agent.child.pid"
run not_running status 'opnsense_agent_enable=YES'
expect_output not_running "opnsense_agent is not running."

if [ "$failures" -ne 0 ]; then
  echo "$failures failure(s)" >&2
  exit 1
fi
echo "rc script: all checks passed"
