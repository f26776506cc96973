/*
 * The event shipping agent on the dashboard: whether it runs, the events shipped and
 * accepted, what waits (bytes behind, batches held), the last accepted batch and the last
 * failure, and each source. Fed by /api/opnsenseagent/service/dashboard, which answers the
 * status file the agent writes every few seconds.
 *
 * Every text from the agent (paths, the server's error) goes into the page as text, never
 * as markup: the server's answer is not ours to trust.
 */

import BaseWidget from "./BaseWidget.js";

export default class OpnsenseAgent extends BaseWidget {
    constructor(config) {
        super(config);
    }

    getMarkup() {
        return $(`
            <div id="opnsenseagent-container">
                <table class="table table-condensed opnsenseagent-table" id="opnsenseagent-table">
                    <tbody></tbody>
                </table>
                <div class="opnsenseagent-message" id="opnsenseagent-message" style="display: none;"></div>
            </div>
        `);
    }

    async onWidgetTick() {
        let data = null;
        try {
            data = await this.ajaxCall('/api/opnsenseagent/service/dashboard');
        } catch (error) {
            this.showMessage(this.translations.unreachable);
            return;
        }
        // Drawn at every tick, unchanged figures too: the ages of the times move on.
        if (!data || data.status !== 'ok' || !data.agent) {
            this.showMessage(this.translations.nostatus, data ? data.service : null);
            return;
        }
        this.render(data.service, data.agent);
    }

    showMessage(text, service = null) {
        const $body = $('#opnsenseagent-table tbody').empty();
        if (service) {
            $body.append(this.row('service', this.translations.service, this.serviceLabel(service)));
        }
        $('#opnsenseagent-message').text(text).show();
    }

    render(service, agent) {
        const t = this.translations;
        $('#opnsenseagent-message').hide();
        const $body = $('#opnsenseagent-table tbody').empty();
        $body.append(this.row('service', t.service, this.serviceLabel(service)));
        $body.append(this.row('events', t.events, this.figures([
            [agent.events_shipped, t.shipped],
            [agent.events_accepted, t.accepted],
        ].concat(agent.events_dropped > 0 ? [[agent.events_dropped, t.dropped]] : []))));
        $body.append(this.row('waiting', t.waiting, this.figures([
            [agent.bytes_behind, t.bytes_behind],
            [agent.batches_held, t.batches_held],
        ])));
        $body.append(this.row('last_accepted', t.last_accepted,
            $('<span></span>').text(this.when(agent.last_accepted, t.never))));
        const $failure = $('<span></span>').text(this.when(agent.last_failure, t.none));
        if (agent.last_failure) {
            $failure.addClass('text-danger');
            $failure.append($('<br/>'), $('<small class="opnsenseagent-error"></small>').text(agent.last_error));
        }
        $body.append(this.row('last_failure', t.last_failure, $failure));
        const $sources = $('<span></span>');
        (agent.sources || []).forEach((source, i) => {
            const state = {reading: t.reading, waiting: t.waiting_for, starting: t.starting}[source.state] ?? source.state;
            if (i > 0) {
                $sources.append($('<br/>'));
            }
            $sources.append($('<b></b>').text(source.name), document.createTextNode(` ${state} `),
                $('<small></small>').text(source.path));
        });
        $body.append(this.row('sources', t.sources, $sources));
    }

    row(id, title, $value) {
        return $(`<tr class="opnsenseagent-${id}"></tr>`).append(
            $('<td style="width: 35%;"></td>').append($('<b></b>').text(title)),
            $('<td></td>').append($value));
    }

    serviceLabel(service) {
        const running = service === 'running';
        return $(`<span class="label label-opnsense label-opnsense-xs label-${running ? 'success' : 'danger'}"></span>`)
            .append($(`<i class="fa fa-${running ? 'play' : 'stop'} fa-fw"></i>`),
                document.createTextNode(running ? this.translations.running : this.translations.stopped));
    }

    figures(pairs) {
        return $('<span></span>').text(pairs.map(([n, what]) => `${Number(n).toLocaleString()} ${what}`).join(' · '));
    }

    when(iso, otherwise) {
        if (!iso) {
            return otherwise;
        }
        const at = new Date(iso);
        const seconds = Math.max(0, Math.round((Date.now() - at.getTime()) / 1000));
        let age = `${seconds} s`;
        if (seconds >= 86400) {
            age = `${Math.floor(seconds / 86400)} d`;
        } else if (seconds >= 3600) {
            age = `${Math.floor(seconds / 3600)} h`;
        } else if (seconds >= 60) {
            age = `${Math.floor(seconds / 60)} min`;
        }
        return `${at.toLocaleString()} (${age} ${this.translations.ago})`;
    }
}
