<?php

/*
 * The agent's service: start, stop, restart and status from the base class; reconfigure
 * (apply), check (the Test button) and report (status lines and the newest log lines).
 *
 * No call of sessionClose(): core closes the session itself since 24.7, and 26.1 removed
 * the method.
 *
 * Every configd action called here takes no parameter: nothing from the request reaches a
 * command line. The agent reads only what the templates and the setup script wrote from the
 * saved configuration.
 */

namespace OPNsense\OpnsenseAgent\Api;

use OPNsense\Base\ApiMutableServiceControllerBase;
use OPNsense\Base\UserException;
use OPNsense\Core\Backend;

class ServiceController extends ApiMutableServiceControllerBase
{
    protected static $internalServiceClass = '\OPNsense\OpnsenseAgent\OpnsenseAgent';
    protected static $internalServiceTemplate = 'OPNsense/OpnsenseAgent';
    protected static $internalServiceEnabled = 'general.enabled';
    protected static $internalServiceName = 'opnsenseagent';

    /**
     * Writes the agent's files from the saved configuration: the private directory and the
     * CA file first, so that agent.json is never created readable by others, then the
     * templates.
     */
    private function render(Backend $backend)
    {
        $backend->configdRun('opnsenseagent setup');
        $result = trim($backend->configdpRun('template reload', [static::$internalServiceTemplate]) ?? '');
        if ($result !== 'OK') {
            throw new UserException(
                gettext('The agent\'s configuration could not be written. See the backend log for details.'),
                gettext('Configuration exception')
            );
        }
    }

    /**
     * Apply: render, then restart the agent when enabled (the rc.d script checks the new
     * configuration first and leaves a running agent alone when the check fails), stop it
     * otherwise.
     */
    public function reconfigureAction()
    {
        if (!$this->request->isPost()) {
            return ['status' => 'failed'];
        }
        $backend = new Backend();
        $this->render($backend);
        $response = trim($backend->configdRun('opnsenseagent reconfigure') ?? '');
        return ['status' => 'ok', 'response' => $response];
    }

    /**
     * Test: the agent's -check on the saved configuration, its lines as they came. The
     * running agent is left as it is.
     */
    public function checkAction()
    {
        if (!$this->request->isPost()) {
            return ['status' => 'failed'];
        }
        $backend = new Backend();
        $this->render($backend);
        $output = trim($backend->configdRun('opnsenseagent check') ?? '');
        $passed = preg_match('/^check passed$/m', $output) === 1;
        return ['status' => $passed ? 'ok' : 'failed', 'output' => $output];
    }

    /**
     * The agent's own account (its SIGUSR1 status lines) and its newest log lines.
     */
    public function reportAction()
    {
        $backend = new Backend();
        return [
            'status' => trim($backend->configdRun('opnsenseagent report') ?? ''),
            'log' => trim($backend->configdRun('opnsenseagent log') ?? ''),
        ];
    }

    /**
     * The dashboard widget's figures: the status file the agent writes beside its state
     * file (status.json, refreshed every few seconds; it holds no key), and whether the agent
     * runs now, which the file cannot tell when the agent was killed.
     *
     *   {"status": "ok", "service": "running", "agent": {<status.json>}}
     *   {"status": "missing", "service": "stopped", "agent": null}
     */
    public function dashboardAction()
    {
        $backend = new Backend();
        $running = preg_match('/ is running as pid /', $backend->configdRun('opnsenseagent status') ?? '') === 1;
        $agent = json_decode(trim($backend->configdRun('opnsenseagent dashboard') ?? ''), true);
        return [
            'status' => is_array($agent) ? 'ok' : 'missing',
            'service' => $running ? 'running' : 'stopped',
            'agent' => is_array($agent) ? $agent : null,
        ];
    }
}
