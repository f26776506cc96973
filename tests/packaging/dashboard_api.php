<?php

/*
 * The plugin's dashboard API call run outside OPNsense: stand-ins for the two core classes
 * the service controller meets (its base class and configd's Backend), the real controller,
 * and the real configd commands of actions_opnsenseagent.conf with their fixed paths moved.
 *
 * Usage: php dashboard_api.php CONTROLLER ACTIONS_CONF REPLACEMENTS_JSON
 * Prints the answer of dashboardAction() as the API gives it (JSON).
 */

namespace OPNsense\Base {
    class ApiMutableServiceControllerBase
    {
    }

    class UserException extends \Exception
    {
    }
}

namespace OPNsense\Core {
    class Backend
    {
        // "opnsenseagent <action>": that action's command, run by sh as configd runs it.
        public function configdRun($event)
        {
            $words = explode(' ', $event);
            if (count($words) !== 2 || $words[0] !== 'opnsenseagent') {
                throw new \Exception("unexpected configd event: $event");
            }
            $command = $GLOBALS['actions'][$words[1]] ?? null;
            if ($command === null) {
                throw new \Exception("no configd action $words[1]");
            }
            return shell_exec(strtr($command, $GLOBALS['replacements']));
        }
    }
}

namespace {
    [$controller, $conf, $replacements] = array_slice($argv, 1);
    $GLOBALS['replacements'] = json_decode($replacements, true);
    $GLOBALS['actions'] = [];
    $section = null;
    foreach (file($conf, FILE_IGNORE_NEW_LINES) as $line) {
        if (preg_match('/^\[(.+)\]$/', $line, $m)) {
            $section = $m[1];
        } elseif ($section !== null && strncmp($line, 'command:', 8) === 0) {
            $GLOBALS['actions'][$section] = substr($line, 8);
        }
    }
    require $controller;
    echo json_encode((new OPNsense\OpnsenseAgent\Api\ServiceController())->dashboardAction()), "\n";
}
