"""The plugin's dashboard widget in a real browser (headless Chromium).

The built agent ships to the ingest sink, then the sink refuses and the agent is asked for
its status (SIGUSR1), so its status.json holds accepted events, a held batch and a
failure. The plugin's real API call (dashboard_api.php: the controller with stand-ins for
core's classes and the real configd commands) answers from that file; a page with the
widget's real module on a stand-in of the dashboard's base class (widget_page/) and
Debian's jQuery fetches that answer, and the rendered DOM must show the figures. A picture
of the widget is saved when a path is given.

Usage: widget_test.py BUILD_DIR [SCREENSHOT.png]. Exits 77 (skipped) without Chromium.
"""

import http.server
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request
import xml.etree.ElementTree as ElementTree

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.dirname(os.path.dirname(HERE))
PLUGIN_SRC = os.path.join(SOURCE, 'packaging/opnsense-plugin/sysutils/opnsense-agent/src/opnsense')
WIDGETS = os.path.join(PLUGIN_SRC, 'www/js/widgets')
CONTROLLER = os.path.join(PLUGIN_SRC,
                          'mvc/app/controllers/OPNsense/OpnsenseAgent/Api/ServiceController.php')
ACTIONS = os.path.join(PLUGIN_SRC, 'service/conf/actions.d/actions_opnsenseagent.conf')
STATUS_SH = os.path.join(PLUGIN_SRC, 'scripts/OPNsense/OpnsenseAgent/status.sh')
JQUERY = '/usr/share/javascript/jquery/jquery.min.js'
API_KEY = 'widget-test-key'
LINE = ('<134>1 2024-05-01T13:45:10Z fw1 filterlog 12345 - [meta] '
        '{rule},,,lbl,vtnet0,match,block,in,4,0x0,,64,1234,0,DF,6,tcp,60,'
        '198.51.100.23,192.0.2.10,4242,22,0,S,1000,,1460,,mss\n')


def fail(message):
    print('FAIL: ' + message, file=sys.stderr)
    sys.exit(1)


def wait_for(done, what, timeout=30):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if done():
            return
        time.sleep(0.1)
    fail('timed out waiting for ' + what)


def read(path):
    try:
        with open(path) as f:
            return f.read()
    except FileNotFoundError:
        return ''


def translations():
    """The widget's translations as the dashboard hands them over (Metadata's XML)."""
    root = ElementTree.parse(os.path.join(WIDGETS, 'Metadata/OpnsenseAgent.xml')).getroot()
    widget = root.find('opnsenseagent')
    if widget.findtext('filename') != 'OpnsenseAgent.js':
        fail('Metadata names another module')
    return {child.tag: child.text for child in widget.find('translations')}


class Lab:
    """The agent shipping to the sink, with its files in one directory."""

    def __init__(self, build, work):
        self.work = work
        self.db = os.path.join(work, 'db')
        os.mkdir(self.db, 0o700)
        self.log = os.path.join(work, 'filter.log')
        self.status_path = os.path.join(self.db, 'status.json')
        self.sink_log = os.path.join(work, 'sink.log')
        with open(self.sink_log, 'w') as out:
            self.sink = subprocess.Popen(
                [os.path.join(build, 'ingest-sink'), '--listen', '127.0.0.1:0', '--api-key', API_KEY,
                 '--out', os.path.join(work, 'events.jsonl')], stdout=out, stderr=subprocess.STDOUT)
        wait_for(lambda: re.search(r'listening on (http://127\.0\.0\.1:\d+)', read(self.sink_log)),
                 'the sink')
        self.url = re.search(r'listening on (http://127\.0\.0\.1:\d+)', read(self.sink_log)).group(1)
        config = os.path.join(work, 'agent.json')
        with open(config, 'w') as f:
            json.dump({'server_url': self.url, 'api_key': API_KEY, 'agent_id': 'fw-lab',
                       'enable_filterlog': True, 'filterlog_path': self.log, 'batch_size': 100,
                       'batch_interval_seconds': 1, 'heartbeat_interval_seconds': 30}, f)
        os.chmod(config, 0o600)
        with open(self.log, 'w') as f:
            f.writelines(LINE.format(rule=100 + i) for i in range(250))
        state = os.path.join(self.db, 'state.json')
        with open(state, 'w') as f:
            f.write('{"filterlog_offset": 0, "suricata_offset": -1}\n')
        self.agent_log = os.path.join(work, 'agent.log')
        with open(self.agent_log, 'w') as out:
            self.agent = subprocess.Popen(
                [os.path.join(build, 'opnsense-agent'), '-config', config, '-state', state],
                stdout=out, stderr=subprocess.STDOUT)

    def status(self):
        try:
            return json.loads(read(self.status_path))
        except ValueError:
            return {}

    def control(self, query):
        request = urllib.request.Request(self.url + '/control/mode?' + query, data=b'',
                                         headers={'Authorization': 'Bearer ' + API_KEY})
        urllib.request.urlopen(request, timeout=5).read()

    def api_answer(self):
        """The plugin's API call, run on this machine's files."""
        rc_subr = os.path.join(self.work, 'rc.subr')
        with open(rc_subr, 'w') as f:
            f.write('check_pidfile() { [ -r "$1" ] && read -r pid <"$1" && '
                    'kill -0 "$pid" 2>/dev/null && echo "$pid"; }\n')
        pidfile = os.path.join(self.work, 'agent.pid')
        with open(pidfile, 'w') as f:
            f.write('%d\n' % self.agent.pid if self.agent.poll() is None else '')
        status_sh = os.path.join(self.work, 'status.sh')
        with open(STATUS_SH) as f:
            script = f.read()
        with open(status_sh, 'w') as f:
            f.write(script.replace('. /etc/rc.subr', '. ' + rc_subr)
                    .replace('/var/run/opnsense_agent.child.pid', pidfile))
        os.chmod(status_sh, 0o755)
        replacements = {'/var/db/opnsense-agent/': self.db + '/',
                        '/usr/local/opnsense/scripts/OPNsense/OpnsenseAgent/status.sh': status_sh}
        result = subprocess.run(['php', os.path.join(HERE, 'dashboard_api.php'), CONTROLLER, ACTIONS,
                                 json.dumps(replacements)], capture_output=True, text=True, timeout=60)
        if result.returncode != 0:
            fail('the API call failed: ' + result.stdout + result.stderr)
        return json.loads(result.stdout)

    def stop(self):
        for proc in (self.agent, self.sink):
            if proc.poll() is None:
                proc.send_signal(signal.SIGTERM)
                proc.wait(timeout=20)


def serve(answer_box):
    """The page, the widget's module, the stand-in base class, jQuery and the API answer."""
    page = read(os.path.join(HERE, 'widget_page/index.html')).replace(
        'TRANSLATIONS', json.dumps(translations()))
    files = {'/ui/js/widgets/OpnsenseAgent.js': os.path.join(WIDGETS, 'OpnsenseAgent.js'),
             '/ui/js/widgets/BaseWidget.js': os.path.join(HERE, 'widget_page/BaseWidget.js'),
             '/ui/js/jquery.js': JQUERY}

    class Handler(http.server.BaseHTTPRequestHandler):
        def do_GET(self):
            path = self.path.split('?')[0]
            if path == '/index.html':
                body, kind = page.encode(), 'text/html'
            elif path == '/api/opnsenseagent/service/dashboard':
                body, kind = json.dumps(answer_box[0]).encode(), 'application/json'
            elif path in files:
                with open(files[path], 'rb') as f:
                    body, kind = f.read(), 'text/javascript'
            else:
                self.send_error(404)
                return
            self.send_response(200)
            self.send_header('Content-Type', kind)
            self.send_header('Content-Length', str(len(body)))
            self.end_headers()
            self.wfile.write(body)

        def log_message(self, *args):
            pass

    server = http.server.ThreadingHTTPServer(('127.0.0.1', 0), Handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server


def chromium(browser, url, *args):
    with tempfile.TemporaryDirectory() as profile:
        result = subprocess.run(
            [browser, '--headless', '--no-sandbox', '--disable-gpu', '--no-first-run',
             '--user-data-dir=' + profile, '--virtual-time-budget=10000',
             '--window-size=504,262', '--hide-scrollbars', *args, url],
            capture_output=True, text=True, timeout=120)
    if result.returncode != 0:
        fail('chromium: ' + result.stderr[-2000:])
    return result.stdout


def text_of(dom, row):
    """The visible text of one row of the widget's table, tags dropped."""
    match = re.search(r'<tr class="opnsenseagent-%s">(.*?)</tr>' % row, dom, re.S)
    if not match:
        return None
    return re.sub(r'\s+', ' ', re.sub(r'<[^>]+>', ' ', match.group(1))).strip()


def main():
    build = os.path.abspath(sys.argv[1])
    screenshot = os.path.abspath(sys.argv[2]) if len(sys.argv) > 2 else None
    browser = shutil.which('chromium') or shutil.which('chromium-browser')
    if browser is None or not os.path.exists(JQUERY):
        print('SKIP: no chromium or no jQuery (scripts/install-deps installs chromium and '
              'libjs-jquery)')
        return 77

    with tempfile.TemporaryDirectory() as work:
        lab = Lab(build, work)
        try:
            wait_for(lambda: lab.status().get('events_accepted') == 250,
                     'status.json to show 250 accepted events:\n' + read(lab.agent_log))
            lab.control('refuse=503')
            with open(lab.log, 'a') as f:
                f.writelines(LINE.format(rule=900 + i) for i in range(3))
            wait_for(lambda: 'send failed (' in read(lab.agent_log), 'a refused batch')
            lab.agent.send_signal(signal.SIGUSR1)
            wait_for(lambda: 'status delivery: ' in read(lab.agent_log), 'the status lines')
            running = lab.api_answer()
            agent = running['agent']
            if running['service'] != 'running' or agent['events_accepted'] != 250:
                fail('the API answer: %r' % running)
            if API_KEY in json.dumps(running):
                fail('the API answer holds the key')
            lab.stop()
            os.unlink(lab.status_path)
            missing = lab.api_answer()
        finally:
            lab.stop()

        if missing != {'status': 'missing', 'service': 'stopped', 'agent': None}:
            fail('the API answer without a status file: %r' % missing)
        hostile = json.loads(json.dumps(running))
        hostile['agent']['last_error'] = '<img id="injected" src="x" onerror="document.title=1">'

        answer = [running]
        server = serve(answer)
        url = 'http://127.0.0.1:%d/index.html' % server.server_address[1]
        try:
            dom = chromium(browser, url, '--dump-dom')
            if 'data-ticked="yes"' not in dom:
                fail('the widget did not finish its tick:\n' + dom)
            shown = {row: text_of(dom, row) for row in
                     ('service', 'events', 'waiting', 'last_accepted', 'last_failure', 'sources')}
            t = translations()
            want = {
                'service': t['service'] + ' ' + t['running'],
                'events': '%s %s %s · 250 %s' % (t['events'], '{:,}'.format(agent['events_shipped']),
                                                 t['shipped'], t['accepted']),
                'waiting': '%s %s %s · %d %s' % (t['waiting'], '{:,}'.format(agent['bytes_behind']),
                                                 t['bytes_behind'], agent['batches_held'],
                                                 t['batches_held']),
            }
            for row, text in want.items():
                if shown[row] != text:
                    fail('row %s shows %r, not %r' % (row, shown[row], text))
            if agent['batches_held'] < 1 or agent['last_failure'] is None:
                fail('the status holds no held batch or no failure: %r' % agent)
            if not (shown['last_accepted'] or '').endswith(t['ago'] + ')'):
                fail('last accepted shows %r' % shown['last_accepted'])
            if agent['last_error'] not in (shown['last_failure'] or ''):
                fail('last failure shows %r, not the error %r' % (shown['last_failure'],
                                                                   agent['last_error']))
            if '%s filterlog %s %s' % (t['sources'], t['reading'], lab.log) != shown['sources']:
                fail('sources show %r' % shown['sources'])
            if screenshot:
                chromium(browser, url, '--screenshot=' + screenshot)
                if not os.path.getsize(screenshot):
                    fail('no screenshot')

            answer[0] = missing
            dom = chromium(browser, url, '--dump-dom')
            if t['nostatus'] not in dom or text_of(dom, 'service') != t['service'] + ' ' + t['stopped']:
                fail('without a status file the widget shows:\n' + dom)

            answer[0] = hostile
            dom = chromium(browser, url, '--dump-dom')
            if '<img id="injected"' in dom or '&lt;img id="injected"' not in dom:
                fail('the server\'s error text became markup:\n' + dom)
        finally:
            server.shutdown()
    print('widget: the figures of a real status file show in Chromium')
    return 0


if __name__ == '__main__':
    sys.exit(main())
