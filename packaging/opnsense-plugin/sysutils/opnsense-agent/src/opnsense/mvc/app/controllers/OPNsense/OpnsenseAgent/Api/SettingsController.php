<?php

/*
 * get and set of the agent's settings; the model validates every value before it is saved.
 */

namespace OPNsense\OpnsenseAgent\Api;

use OPNsense\Base\ApiMutableModelControllerBase;

class SettingsController extends ApiMutableModelControllerBase
{
    protected static $internalModelName = 'opnsenseagent';
    protected static $internalModelClass = 'OPNsense\OpnsenseAgent\OpnsenseAgent';
}
