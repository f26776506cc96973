"""The OPNsense plugin and the FreeBSD port, tried as far as this machine can.

OPNsense itself does not run here: opnsense_stand_in renders the plugin's templates the way
its template engine does and applies the model's masks with PHP, and what reaches the agent
is checked with the real agent (-check, then shipping) against the ingest sink over HTTPS,
trusting the CA file the plugin wrote. Lint: xmllint, php -l, sh -n.

Usage: opnsense_plugin_test.py BUILD_DIR (it holds opnsense-agent and ingest-sink, and the
CMake build the port's plist is compared with).
"""

import configparser
import json
import os
import re
import signal
import stat
import subprocess
import sys
import tempfile
import time
import unittest
import xml.etree.ElementTree as ElementTree

import opnsense_stand_in as opnsense
from plugin_fixture import (ACTIONS, CONF_DIR, DERIVED_KEYS, FORM, MODEL, PAGE_ONLY_FIELDS,
                            PLUGIN, PORT, SETUP, SOURCE, TEMPLATES, Sink, agent_keys, defaults,
                            make_certificates, model_fields, plugin_files, relocated_script,
                            render_plugin, run)

BUILD = os.path.abspath(sys.argv.pop(1))
AGENT = os.path.join(BUILD, 'opnsense-agent')
SINK = os.path.join(BUILD, 'ingest-sink')

BLOCK_LINE = ('<134>1 2024-05-01T13:45:10Z fw1 filterlog 12345 - [meta] '
              '{rule},,,lbl,vtnet0,match,block,in,4,0x0,,64,1234,0,DF,6,tcp,60,'
              '198.51.100.23,192.0.2.10,4242,22,0,S,1000,,1460,,mss\n')


class LintTest(unittest.TestCase):
    def test_xml_files_are_well_formed(self):
        files = plugin_files('*.xml')
        result = run(['xmllint', '--noout'] + files)
        self.assertEqual(result.returncode, 0, result.stderr)

    def test_php_files_pass_php_lint(self):
        for path in plugin_files('*.php', '*.inc'):
            result = run(['php', '-l', path])
            self.assertEqual(result.returncode, 0, result.stdout + result.stderr)

    def test_scripts_parse(self):
        for path in plugin_files('*.sh'):
            result = run(['sh', '-n', path])
            self.assertEqual(result.returncode, 0, path + ': ' + result.stderr)
            self.assertTrue(os.access(path, os.X_OK), path + ' is not executable')
        result = run([sys.executable, '-c', 'import ast, sys; ast.parse(open(sys.argv[1]).read())',
                      SETUP])
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertTrue(os.access(SETUP, os.X_OK))

    def test_configd_actions_take_nothing_from_a_request(self):
        actions = configparser.ConfigParser(interpolation=None)
        actions.read(ACTIONS)
        self.assertLessEqual({'start', 'stop', 'restart', 'status', 'check', 'reconfigure'},
                             set(actions.sections()))
        for name in actions.sections():
            action = actions[name]
            self.assertEqual(action.get('parameters', ''), '', name + ' takes parameters')
            self.assertNotIn('%', action['command'], name + ' has a placeholder')
            # A script of the plugin that an action runs is in the plugin.
            for script in re.findall(r'/usr/local/opnsense/scripts/\S+', action['command']):
                self.assertTrue(os.path.isfile(os.path.join(PLUGIN, 'src', script[len('/usr/local/'):])),
                                name + ' runs a missing ' + script)

    def test_page_shows_every_field_of_the_model(self):
        form = {field.findtext('id') for field in ElementTree.parse(FORM).getroot()}
        self.assertEqual(form, {'opnsenseagent.general.' + name for name in model_fields()})


class PlatformTest(unittest.TestCase):
    """What OPNsense's own code and tools expect of a plugin, from their sources."""

    # core's Mk/lint.mk, lint-model: each XPath names fields it reports.
    LINT_MODEL = [
        ('a default on a field that is not required',
         '//*[@type and not(@type="ArrayField") and (not(Required) or Required="N") and Default]'),
        ('an empty default', '//*[@type and not(@type="ArrayField") and Default=""]'),
        ('BlankDesc None, the default', '//*[@type and not(@type="ArrayField") and BlankDesc="None"]'),
        ('BlankDesc on a required field',
         '//*[@type and not(@type="ArrayField") and BlankDesc and Required="Y"]'),
        ('Multiple=N, the default', '//*[@type and not(@type="ArrayField") and Multiple="N"]'),
        ('Required=N, the default', '//*[@type and not(@type="ArrayField") and Required="N"]'),
        ('a validation message without its full stop',
         '//ValidationMessage[not(substring(., string-length(.), 1) = ".")]'),
        # The model's migration at install validates every field: one required without a
        # default fails it, and the first save then stores version 0.0.0.
        ('a required field without a default',
         '//*[@type and not(@type="ArrayField") and Required="Y" and not(Default)]'),
    ]

    def test_model_passes_core_lint(self):
        for what, xpath in self.LINT_MODEL:
            with self.subTest(what):
                result = run(['xmllint', MODEL, '--xpath', xpath])
                self.assertNotIn('<', result.stdout, result.stdout)
        with open(MODEL) as f:
            self.assertIsNone(re.search(r'<ValidationMessage>[a-z ]', f.read()))

    def test_no_call_of_a_method_core_removed(self):
        # ControllerRoot::sessionClose(), empty since 24.7, is gone in 26.1: a call is a
        # fatal error there.
        for path in plugin_files('*.php', '*.inc', '*.volt'):
            with open(path) as f:
                self.assertIsNone(re.search(r'->sessionClose\s*\(', f.read()), path)

    def test_log_is_filed_under_the_plugin(self):
        # core's syslog-ng-local.conf gives each Syslog/local/NAME.conf holding the filter
        # f_local_NAME the file /var/log/NAME/NAME_YYYYMMDD.log (an underscore in NAME
        # becomes a folder), and its log job the link latest.log there.
        local = os.path.join(TEMPLATES, 'OPNsense/Syslog/local')
        names = [n[:-len('.conf')] for n in os.listdir(local) if n.endswith('.conf')]
        self.assertEqual(len(names), 1)
        name = names[0]
        with open(os.path.join(local, name + '.conf')) as f:
            text = f.read()
        self.assertRegex(text, r'(?m)^filter f_local_%s \{$' % name)
        # The program is the tag daemon(8) gives the agent's lines (-T) in syslog mode.
        program = re.search(r'program\("([^"]+)"\);', text).group(1)
        with open(os.path.join(SOURCE, 'packaging/freebsd/opnsense_agent')) as f:
            self.assertIn('-S -T %s"' % program, f.read())
        with tempfile.TemporaryDirectory() as work:
            root = render_plugin(work, defaults())
            with open(os.path.join(root, 'etc/rc.conf.d/opnsense_agent')) as f:
                self.assertIn('opnsense_agent_syslog="YES"', f.read())
        # Where the page, its status box and the ACL look for the log.
        latest = '/var/log/%s/latest.log' % name.replace('_', '/')
        with open(ACTIONS) as f:
            self.assertIn(latest, f.read())
        with open(os.path.join(os.path.dirname(SETUP), 'report.sh')) as f:
            self.assertIn(latest, f.read())
        menu = os.path.join(PLUGIN, 'src/opnsense/mvc/app/models/OPNsense/OpnsenseAgent/Menu/Menu.xml')
        with open(menu) as f:
            self.assertIn('/ui/diagnostics/log/core/%s"' % name, f.read())

    def test_deinstall_removes_what_apply_wrote(self):
        with tempfile.TemporaryDirectory() as work:
            general = defaults()
            general.update({'enabled': '1', 'server_url': 'https://127.0.0.1:1',
                            'api_key': 'k', 'ca': '6571c8a2e9b3f'})
            root = render_plugin(work, general, make_certificates(work))
            conf_dir = os.path.join(root, CONF_DIR)
            state_dir = os.path.join(root, 'var/db/opnsense-agent')
            for name in ('state.json', 'status.json'):
                open(os.path.join(state_dir, name), 'w').close()
            self.assertTrue(os.path.exists(os.path.join(conf_dir, 'ca.pem')))
            configctl = os.path.join(work, 'configctl')
            with open(configctl, 'w') as f:
                f.write('#!/bin/sh\necho "$*" >>%s/configctl.log\n' % work)
            os.chmod(configctl, 0o755)
            with open(os.path.join(PLUGIN, '+POST_DEINSTALL.post')) as f:
                script = f.read()
            self.assertNotIn('%%', script)  # the plugins' make would replace it
            script = script.replace('/usr/local/sbin/configctl', configctl)
            for top in ('/usr/local/', '/etc/', '/var/'):
                script = script.replace(' ' + top, ' ' + root + top)
            result = run(['sh', '-c', script])
            self.assertEqual(result.returncode, 0, result.stderr)
            self.assertEqual(sorted(os.listdir(conf_dir)), [])
            self.assertFalse(os.path.exists(os.path.join(root, 'etc/rc.conf.d/opnsense_agent')))
            self.assertEqual(os.listdir(state_dir), ['state.json'])
            with open(os.path.join(work, 'configctl.log')) as f:
                self.assertEqual(f.read(), 'template reload OPNsense/Syslog\nsyslog restart\n')
        for hook in ('+PRE_DEINSTALL.pre', '+POST_DEINSTALL.post', '+POST_INSTALL.post'):
            result = run(['sh', '-n', os.path.join(PLUGIN, hook)])
            self.assertEqual(result.returncode, 0, hook + ': ' + result.stderr)


class ScriptsTest(unittest.TestCase):
    """The plugin's shell scripts against stand-ins for rc.subr and the rc.d script."""

    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.work = self.tmp.name
        # check_pidfile as rc.subr has it, minus the process name check.
        self.rc_subr = os.path.join(self.work, 'rc.subr')
        with open(self.rc_subr, 'w') as f:
            f.write('check_pidfile() { [ -r "$1" ] && read -r pid <"$1" && '
                    'kill -0 "$pid" 2>/dev/null && echo "$pid"; }\n')

    def tearDown(self):
        self.tmp.cleanup()

    def test_reconfigure_follows_the_rendered_service_switch(self):
        # The rc.d script stand-in records how it was called.
        record = os.path.join(self.work, 'rc.record')
        rc_script = os.path.join(self.work, 'opnsense_agent')
        with open(rc_script, 'w') as f:
            f.write('#!/bin/sh\necho "$1" >>%s\necho "rc.d: $1"\n' % record)
        os.chmod(rc_script, 0o755)
        for enabled, want in (('1', 'restart'), ('0', 'onestop')):
            with self.subTest(enabled=enabled):
                general = defaults()
                general['enabled'] = enabled
                root = render_plugin(tempfile.mkdtemp(dir=self.work), general)
                script = relocated_script('reconfigure.sh', self.work, {
                    '/usr/local/etc/rc.d/opnsense_agent': rc_script,
                    '/etc/rc.conf.d/opnsense_agent': os.path.join(root, 'etc/rc.conf.d/opnsense_agent'),
                })
                if os.path.exists(record):
                    os.unlink(record)
                result = run(['sh', script])
                self.assertEqual(result.returncode, 0, result.stderr)
                with open(record) as f:
                    self.assertEqual(f.read(), want + '\n')
                self.assertIn('rc.d: ' + want, result.stdout)  # shown on the page

    def test_status_and_report(self):
        pidfile = os.path.join(self.work, 'agent.child.pid')
        log = os.path.join(self.work, 'latest.log')
        paths = {'. /etc/rc.subr': '. ' + self.rc_subr,
                 '/var/run/opnsense_agent.child.pid': pidfile}
        status = relocated_script('status.sh', self.work, paths)
        report = relocated_script('report.sh', self.work,
                                  dict(paths, **{'/var/log/opnsenseagent/latest.log': log}))

        self.assertEqual(run(['sh', status]).stdout, 'opnsense_agent is not running.\n')
        self.assertEqual(run(['sh', report]).stdout, 'opnsense_agent is not running.\n')

        # syslog's lines as the log page has them; SIGUSR1 makes the stand-in agent add new ones,
        # and a line quoting a server's reason phrase that holds the status's words.
        prefix = '<29>1 2026-12-16T12:00:00+00:00 fw opnsense-agent 4242 - [meta] '
        with open(log, 'w') as f:
            f.write(prefix + '2026/12/16 11:00:00 status filterlog: old\n' +
                    prefix + '2026/12/16 11:00:00 status delivery: old\n' +
                    prefix + '2026/12/16 11:30:00 send failed, retrying in 1s: x\n')
        agent = subprocess.Popen(['sh', '-c', """
            trap 'printf "%%s\\n" "%s2026/12/16 12:00:00 status filterlog: new" \\
                "%s2026/12/16 12:00:00 status delivery: new" \\
                "%s2026/12/16 12:00:01 heartbeat failed: server returned 500 status delivery: spoofed" \\
                >>%s' USR1
            while :; do sleep 0.1; done""" % (prefix, prefix, prefix, log)])
        try:
            with open(pidfile, 'w') as f:
                f.write('%d\n' % agent.pid)
            time.sleep(0.3)
            with open(log) as f:
                before = f.read()
            self.assertEqual(run(['sh', status]).stdout,
                             'opnsense_agent is running as pid %d.\n' % agent.pid)
            time.sleep(0.5)
            with open(log) as f:
                self.assertEqual(f.read(), before, 'status signalled the agent')
            shown = run(['sh', report]).stdout
        finally:
            agent.kill()
            agent.wait()
        self.assertEqual(shown, 'opnsense_agent is running as pid %d.\n' % agent.pid +
                         prefix + '2026/12/16 12:00:00 status filterlog: new\n' +
                         prefix + '2026/12/16 12:00:00 status delivery: new\n')


class KeysTest(unittest.TestCase):
    """A key added to the agent and not to the plugin (or the other way) fails here."""

    def test_model_holds_every_key_of_the_agent(self):
        self.assertEqual(set(model_fields()) - PAGE_ONLY_FIELDS, agent_keys() - DERIVED_KEYS)

    def test_rendered_configuration_holds_every_key_of_the_agent(self):
        with tempfile.TemporaryDirectory() as work:
            root = render_plugin(work, defaults())
            with open(os.path.join(root, CONF_DIR, 'agent.json')) as f:
                self.assertEqual(set(json.load(f)), agent_keys())

    def test_model_defaults_are_the_agents(self):
        with open(os.path.join(SOURCE, 'packaging/agent.json.sample')) as f:
            sample = json.load(f)
        for name, value in defaults().items():
            if name in PAGE_ONLY_FIELDS or name in ('suricata_eve_path',):
                continue
            want = sample[name]
            if isinstance(want, bool):
                want = '1' if want else '0'
            self.assertEqual(value, str(want), name)


class PortTest(unittest.TestCase):
    def test_plist_lists_what_the_build_installs(self):
        with tempfile.TemporaryDirectory() as prefix:
            result = run(['cmake', '--install', BUILD, '--prefix', prefix])
            self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
            installed = set()
            for dirpath, _, files in os.walk(prefix):
                for name in files:
                    path = os.path.relpath(os.path.join(dirpath, name), prefix)
                    # The ports framework compresses manual pages.
                    installed.add(path + '.gz' if re.search(r'/man\d/', path) else path)
            with open(os.path.join(PORT, 'pkg-plist')) as f:
                plist = [line.strip() for line in f if line.strip()]
            self.assertEqual(installed, {line for line in plist if not line.startswith('@')})
            for line in plist:
                if line.startswith('@dir'):
                    self.assertTrue(os.path.isdir(os.path.join(prefix, line.split()[-1])), line)


    def port_variable(self, name):
        with open(os.path.join(PORT, 'Makefile')) as f:
            makefile = f.read().replace('\\\n', ' ')
        match = re.search(r'^%s=(.*)$' % name, makefile, re.M)
        return match.group(1) if match else ''

    def port_origins(self, name):
        return re.findall(r':([a-z0-9-]+/[A-Za-z0-9_.+-]+)', self.port_variable(name))

    # Origins the port may name, each looked up in the ports tree: a wrong one (simdjson is
    # devel/simdjson, not textproc/simdjson) stops the build at its first step.
    PORTS_TREE = {'ftp/curl', 'devel/simdjson', 'devel/libfmt', 'archivers/libdeflate'}
    # What OPNsense's own package repository carries of them: a firewall can install a
    # package that needs more only by hand.
    OPNSENSE_REPOSITORY = {'ftp/curl'}

    def test_the_package_needs_only_what_opnsense_carries(self):
        named = set()
        for variable in ('BUILD_DEPENDS', 'LIB_DEPENDS', 'RUN_DEPENDS'):
            named |= set(self.port_origins(variable))
        self.assertLessEqual(named, self.PORTS_TREE)
        run_time = set(self.port_origins('LIB_DEPENDS')) | set(self.port_origins('RUN_DEPENDS'))
        self.assertLessEqual(run_time, self.OPNSENSE_REPOSITORY)
        # What is left out of the run-time dependencies is built into the binary.
        self.assertIn('AGENT_STATIC_DEPS', self.port_variable('CMAKE_ON').split())
        self.assertIn('AGENT_SIMDJSON_SOURCE', self.port_variable('CMAKE_ARGS'))
        self.assertIn('AGENT_WERROR', self.port_variable('CMAKE_OFF').split())

    def test_readme_and_install_deps_name_every_build_dependency(self):
        # Packages are named as the last part of their origin: ftp/curl is curl.
        needed = {origin.split('/')[-1] for origin in
                  self.port_origins('LIB_DEPENDS') + self.port_origins('BUILD_DEPENDS')}
        self.assertIn('libdeflate', needed)
        needed |= {'cmake', 'pkgconf'}  # USES=cmake pkgconfig
        for path in ('README.md', 'scripts/install-deps'):
            with open(os.path.join(SOURCE, path)) as f:
                lines = re.findall(r'pkg install -y ((?:[^\n\\]|\\\n)+)', f.read())
            self.assertTrue(lines, path + ' has no pkg install line')
            for line in lines:
                named = set(line.replace('\\\n', ' ').replace('#', ' ').split())
                self.assertLessEqual(needed, named, '%s: pkg install -y %s' % (path, line))


class RenderedConfigTest(unittest.TestCase):
    """What Apply writes, loaded and used by the real agent."""

    API_KEY = 'plugin-test-key'

    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        cls.work = cls.tmp.name
        cls.ca_pem = make_certificates(cls.work)
        cls.sink = Sink(SINK, cls.work, cls.API_KEY)

    @classmethod
    def tearDownClass(cls):
        cls.sink.stop()
        cls.tmp.cleanup()

    def settings(self, **changes):
        general = defaults()
        general.update({'enabled': '1', 'server_url': self.sink.url, 'api_key': self.API_KEY,
                        'ca': '6571c8a2e9b3f'})
        general.update(changes)
        return general

    def test_check_passes_and_the_agent_ships(self):
        work = tempfile.mkdtemp(dir=self.work)
        filterlog = os.path.join(work, 'filter.log')
        open(filterlog, 'w').close()
        root = render_plugin(work, self.settings(filterlog_path=filterlog), self.ca_pem)
        conf_dir = os.path.join(root, CONF_DIR)
        config = os.path.join(conf_dir, 'agent.json')
        state = os.path.join(root, 'var/db/opnsense-agent/state.json')

        # Root's alone: the key is in agent.json, and a CA others could change is refused.
        for path, mode in ((conf_dir, 0o700), (os.path.dirname(state), 0o700),
                           (config, 0o600), (os.path.join(conf_dir, 'ca.pem'), 0o600)):
            self.assertEqual(stat.S_IMODE(os.stat(path).st_mode), mode, path)
        with open(os.path.join(conf_dir, 'ca.pem'), 'rb') as f:
            self.assertEqual(f.read(), self.ca_pem)
        with open(config) as f:
            rendered = json.load(f)
        self.assertEqual(rendered['agent_id'], 'fw-test')  # the host name, as none was given
        self.assertEqual(rendered['suricata_eve_path'], '')  # Suricata off
        # The CA file setup.py wrote, at its place under the test's root.
        self.assertEqual(rendered['ca_cert_path'], '/%s/ca.pem' % CONF_DIR)
        rendered['ca_cert_path'] = os.path.join(conf_dir, 'ca.pem')
        with open(config, 'w') as f:
            json.dump(rendered, f)

        check = run([AGENT, '-check', '-config', config, '-state', state])
        self.assertEqual(check.returncode, 0, check.stdout + check.stderr)
        self.assertIn('heartbeat accepted', check.stdout)
        self.assertTrue(check.stdout.rstrip().endswith('check passed'), check.stdout)

        before = len(self.sink.events())
        # Lines already there, and a saved position at their start: nothing waits on the start.
        with open(filterlog, 'a') as f:
            for rule in (101, 102, 103):
                f.write(BLOCK_LINE.format(rule=rule))
        with open(state, 'w') as f:
            f.write('{"filterlog_offset": 0, "suricata_offset": -1}\n')
        with open(os.path.join(work, 'agent.log'), 'w') as log:
            agent = subprocess.Popen([AGENT, '-config', config, '-state', state],
                                     stdout=log, stderr=subprocess.STDOUT)
        try:
            deadline = time.monotonic() + 60
            while time.monotonic() < deadline and len(self.sink.events()) < before + 3:
                time.sleep(0.2)
        finally:
            agent.send_signal(signal.SIGTERM)
            agent.wait(timeout=20)
        shipped = self.sink.events()[before:]
        with open(os.path.join(work, 'agent.log')) as f:
            agent_log = f.read()
        self.assertEqual(agent.returncode, 0, agent_log)
        self.assertEqual(sorted(e.get('rule_number') for e in shipped), ['101', '102', '103'],
                         agent_log)
        self.assertTrue(all(e['agent.id'] == 'fw-test' for e in shipped), shipped)

    # (settings changed on the page, key of agent.json, its value there)
    SWITCHES = [
        ({}, 'enable_filterlog', True),
        ({'enable_filterlog': '0'}, 'enable_filterlog', False),
        ({}, 'filterlog_skip_pass', True),
        ({'filterlog_skip_pass': '0'}, 'filterlog_skip_pass', False),
        ({'enable_suricata': '1'}, 'suricata_eve_path', '/var/log/suricata/eve.json'),
        ({'enable_suricata': '0', 'suricata_eve_path': '/x/eve.json'}, 'suricata_eve_path', ''),
        ({}, 'insecure_skip_verify', False),
        ({'insecure_skip_verify': '1'}, 'insecure_skip_verify', True),
        ({'compression': 'gzip', 'compression_level': '6'}, 'compression', 'gzip'),
        ({'compression': 'gzip', 'compression_level': '6'}, 'compression_level', 6),
        ({'batch_size': '250'}, 'batch_size', 250),
        ({'agent_id': 'edge-7'}, 'agent_id', 'edge-7'),
    ]

    def test_page_settings_reach_agent_json(self):
        for changes, key, want in self.SWITCHES:
            with self.subTest(changes=changes, key=key):
                work = tempfile.mkdtemp(dir=self.work)
                root = render_plugin(work, self.settings(**changes), self.ca_pem)
                with open(os.path.join(root, CONF_DIR, 'agent.json')) as f:
                    self.assertEqual(json.load(f)[key], want)

    def test_service_switch_reaches_rc_conf(self):
        for enabled, want in (('1', 'YES'), ('0', 'NO')):
            work = tempfile.mkdtemp(dir=self.work)
            root = render_plugin(work, self.settings(enabled=enabled), self.ca_pem)
            with open(os.path.join(root, 'etc/rc.conf.d/opnsense_agent')) as f:
                rc_conf = f.read()
            self.assertIn('opnsense_agent_enable="%s"\n' % want, rc_conf)
            # The log goes to syslog, where the GUI's log page reads it.
            self.assertIn('opnsense_agent_syslog="YES"\n', rc_conf)

    def test_no_ca_chosen_removes_the_file_and_trusts_the_system(self):
        work = tempfile.mkdtemp(dir=self.work)
        root = render_plugin(work, self.settings(), self.ca_pem)
        ca_file = os.path.join(root, CONF_DIR, 'ca.pem')
        self.assertTrue(os.path.isfile(ca_file))
        root = render_plugin(work, self.settings(ca=''), self.ca_pem)
        self.assertFalse(os.path.exists(ca_file))
        with open(os.path.join(root, CONF_DIR, 'agent.json')) as f:
            self.assertEqual(json.load(f)['ca_cert_path'], '')

    def test_a_ca_missing_from_the_trust_store_fails_setup(self):
        work = tempfile.mkdtemp(dir=self.work)
        with self.assertRaisesRegex(AssertionError, 'not in the trust store'):
            render_plugin(work, self.settings(ca='gone'), self.ca_pem)

    # (field, value, what must happen): 'same' means the page accepts it and agent.json,
    # valid JSON, holds exactly this value; 'refused' means the model's validation refuses it.
    HOSTILE = [
        ('api_key', 'k"e\\y\'', 'same'),
        ('api_key', '</script>&<!--', 'same'),
        ('api_key', 'two\nlines', 'refused'),
        ('api_key', 'tab\there', 'refused'),
        ('api_key', 'schl\u00fcssel', 'refused'),
        ('agent_id', 'fw "01" \\ main', 'same'),
        ('agent_id', 'pare-feu-\u00e9-\u6771\u4eac-\U0001f525', 'same'),
        ('agent_id', 'sep\u2028arated', 'same'),
        ('agent_id', 'fw\r\n2024/05/01 13:45:10 forged line', 'refused'),
        ('agent_id', 'esc\x1b[31mred', 'refused'),
        ('agent_id', 'bell\x07', 'refused'),
        ('agent_id', 'c1\u0085control', 'refused'),
        ('server_url', 'https://127.0.0.1:1/p?q="x"&y=\\z', 'same'),
        ('server_url', 'https://127.0.0.1:1/\nHost: elsewhere', 'refused'),
        ('server_url', 'https://127.0.0.1:1/a b', 'refused'),
        ('server_url', 'https://\u4f8b\u3048.jp/', 'refused'),
        ('server_url', 'file:///etc/master.passwd', 'refused'),
        ('filterlog_path', '/var/log/"q"\\d/x.log', 'same'),
        ('filterlog_path', 'relative.log', 'refused'),
        ('filterlog_path', '/tmp/a\nb', 'refused'),
    ]

    def test_hostile_values_give_the_same_value_or_a_refusal(self):
        fields = model_fields()
        for field, value, expect in self.HOSTILE:
            with self.subTest(field=field, value=value):
                accepted = opnsense.mask_accepts(fields[field].findtext('Mask'), value)
                self.assertEqual(accepted, expect == 'same')
                if not accepted:
                    continue
                work = tempfile.mkdtemp(dir=self.work)
                root = render_plugin(work, self.settings(**{field: value}), self.ca_pem)
                config = os.path.join(root, CONF_DIR, 'agent.json')
                with open(config, encoding='utf-8') as f:
                    rendered = json.load(f)
                self.assertEqual(rendered[field], value)
                # The agent reads the file as it is meant.
                check = run([AGENT, '-check', '-config', config])
                self.assertIn('config %s: ok' % config, check.stdout, check.stdout)

    def test_numbers_are_never_pasted(self):
        work = tempfile.mkdtemp(dir=self.work)
        root = render_plugin(work, self.settings(batch_size='50, "api_key": "other"'),
                             self.ca_pem)
        with open(os.path.join(root, CONF_DIR, 'agent.json')) as f:
            rendered = json.load(f)
        self.assertEqual(rendered['api_key'], self.API_KEY)
        self.assertIsInstance(rendered['batch_size'], int)


if __name__ == '__main__':
    unittest.main(verbosity=2)
