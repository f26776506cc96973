#!/bin/sh
# The agent's own account: SIGUSR1 makes it log one status line per source and one for
# delivery (to syslog, which files them under the plugin's log), and the newest such lines
# are shown.

. /etc/rc.subr

log=/var/log/opnsenseagent/latest.log

pid=$(check_pidfile /var/run/opnsense_agent.child.pid /usr/local/sbin/opnsense-agent)
if [ -z "${pid}" ]; then
	echo "opnsense_agent is not running."
	exit 0
fi
echo "opnsense_agent is running as pid ${pid}."
kill -USR1 "${pid}" || exit 0
# syslog writes the lines a moment later.
sleep 2
[ -r "${log}" ] || exit 0
tail -n 2000 "${log}" | awk '/ status (filterlog|suricata): / { block = block $0 "\n"; next }
    / status delivery: / { last = block $0; block = ""; next }
    END { if (last != "") print last }'
