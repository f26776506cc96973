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
# Only the agent's own status lines: the text right after the first timestamp of the agent's
# form (syslog's own comes before it in another form), never a server's words quoted later.
tail -n 2000 "${log}" | awk 'function own(kind) {
        if (!match($0, /[0-9][0-9][0-9][0-9]\/[0-9][0-9]\/[0-9][0-9] [0-9][0-9]:[0-9][0-9]:[0-9][0-9] /))
            return 0
        return index(substr($0, RSTART + RLENGTH), "status " kind ": ") == 1
    }
    own("filterlog") || own("suricata") { block = block $0 "\n"; next }
    own("delivery") { last = block $0; block = ""; next }
    END { if (last != "") print last }'
