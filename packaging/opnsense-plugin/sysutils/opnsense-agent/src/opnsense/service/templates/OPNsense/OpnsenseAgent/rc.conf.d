{% if helpers.exists('OPNsense.opnsenseagent.general.enabled') and OPNsense.opnsenseagent.general.enabled == '1' %}
opnsense_agent_enable="YES"
{% else %}
opnsense_agent_enable="NO"
{% endif %}
opnsense_agent_setup="/usr/local/opnsense/scripts/OPNsense/OpnsenseAgent/setup.py"
opnsense_agent_syslog="YES"
