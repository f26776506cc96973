#!/bin/sh
# Apply, after the templates were rendered: restart the agent when the service is enabled,
# stop it otherwise. The rc.d script checks the new configuration first (-check) and leaves
# a running agent alone when the check fails; its lines are the answer shown on the page.

rc=/usr/local/etc/rc.d/opnsense_agent

if grep -qx 'opnsense_agent_enable="YES"' /etc/rc.conf.d/opnsense_agent 2>/dev/null; then
	"${rc}" restart 2>&1
else
	"${rc}" onestop 2>&1
fi
exit 0
