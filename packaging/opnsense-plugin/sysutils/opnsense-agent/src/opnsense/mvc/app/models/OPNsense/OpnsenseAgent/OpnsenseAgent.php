<?php

/*
 * The agent's settings, kept in the firewall's configuration (see OpnsenseAgent.xml).
 */

namespace OPNsense\OpnsenseAgent;

use OPNsense\Base\BaseModel;

class OpnsenseAgent extends BaseModel
{
}
