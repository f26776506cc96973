<?php

/*
 * The agent's page: its settings, the service's buttons, the Test button and the status.
 */

namespace OPNsense\OpnsenseAgent;

class IndexController extends \OPNsense\Base\IndexController
{
    public function indexAction()
    {
        $this->view->generalForm = $this->getForm("general");
        $this->view->pick('OPNsense/OpnsenseAgent/index');
    }
}
