#!/bin/sh
# Whether the agent runs, in the words the service pages look for ("is running", "not
# running"). Unlike the rc.d script's status it sends no signal, so polling it logs nothing.

. /etc/rc.subr

pid=$(check_pidfile /var/run/opnsense_agent.child.pid /usr/local/sbin/opnsense-agent)
if [ -n "${pid}" ]; then
	echo "opnsense_agent is running as pid ${pid}."
else
	echo "opnsense_agent is not running."
fi
