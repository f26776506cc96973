<?php

/*
 * The agent's settings, kept in the firewall's configuration (see OpnsenseAgent.xml).
 *
 * The server's address and the key are needed only to run the agent: required in the model
 * itself, without a default, they would fail its migration at install (and the first save
 * would store version 0.0.0), so they are asked for here, once the agent is enabled.
 */

namespace OPNsense\OpnsenseAgent;

use OPNsense\Base\BaseModel;
use OPNsense\Base\Messages\Message;

class OpnsenseAgent extends BaseModel
{
    public function performValidation($validateFullModel = false)
    {
        $messages = parent::performValidation($validateFullModel);
        $general = $this->general;
        if ((string)$general->enabled !== '1') {
            return $messages;
        }
        $needed = [
            'server_url' => gettext('Give the event server\'s address to run the agent.'),
            'api_key' => gettext('Give the API key to run the agent.'),
        ];
        foreach ($needed as $name => $message) {
            $field = $general->$name;
            $changed = $validateFullModel || $field->isFieldChanged() || $general->enabled->isFieldChanged();
            if ($changed && trim((string)$field) === '') {
                $messages->appendMessage(new Message($message, 'general.' . $name));
            }
        }
        return $messages;
    }
}
