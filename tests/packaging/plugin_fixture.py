"""What the plugin's tests share: the plugin's paths, its model read back, a config.xml in
OPNsense's form, Apply's steps (setup.py, then the templates) run into a folder, copies of
its scripts with their fixed paths moved, certificates made with openssl, and the ingest
sink over HTTPS."""

import base64
import glob
import json
import os
import re
import subprocess
import sys
import time
import xml.etree.ElementTree as ElementTree

import opnsense_stand_in as opnsense

SOURCE = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
PLUGIN = os.path.join(SOURCE, 'packaging/opnsense-plugin/sysutils/opnsense-agent')
PORT = os.path.join(SOURCE, 'packaging/freebsd-port/sysutils/opnsense-agent')
TEMPLATES = os.path.join(PLUGIN, 'src/opnsense/service/templates')
MODULE = 'OPNsense/OpnsenseAgent'
MODEL = os.path.join(PLUGIN, 'src/opnsense/mvc/app/models/OPNsense/OpnsenseAgent/OpnsenseAgent.xml')
FORM = os.path.join(PLUGIN, 'src/opnsense/mvc/app/controllers/OPNsense/OpnsenseAgent/forms/general.xml')
ACTIONS = os.path.join(PLUGIN, 'src/opnsense/service/conf/actions.d/actions_opnsenseagent.conf')
SETUP = os.path.join(PLUGIN, 'src/opnsense/scripts/OPNsense/OpnsenseAgent/setup.py')
CONF_DIR = 'usr/local/etc/opnsense-agent'

# Fields of the page that are no key of the agent: the service switch, the Suricata switch
# (an empty suricata_eve_path turns the source off) and the CA (ca_cert_path names the file
# setup.py writes from it).
PAGE_ONLY_FIELDS = {'enabled', 'enable_suricata', 'ca'}
DERIVED_KEYS = {'ca_cert_path'}

def agent_keys():
    """The keys the agent reads, from its configuration file's member list."""
    with open(os.path.join(SOURCE, 'agents/opnsense/opnsense_config.cpp')) as f:
        code = f.read()
    # Every member is declared in one place, with its kind: .text("server_url"), ...
    return set(re.findall(r'\.(?:text|integer|boolean|optionalBoolean)\("([a-z_]+)"', code))


def model_fields():
    root = ElementTree.parse(MODEL).getroot()
    return {field.tag: field for field in root.find('items/general')}


def run(args, **kwargs):
    return subprocess.run(args, capture_output=True, text=True, timeout=120, **kwargs)


def plugin_files(*patterns):
    found = []
    for pattern in patterns:
        found += glob.glob(os.path.join(PLUGIN, '**', pattern), recursive=True)
    return sorted(found)


def config_xml(path, general, ca_pem=None, hostname='fw-test'):
    """Writes a config.xml in OPNsense's form: the plugin's settings under
    OPNsense/opnsenseagent/general, the host name, and one authority in the trust store."""
    root = ElementTree.Element('opnsense')
    system = ElementTree.SubElement(root, 'system')
    ElementTree.SubElement(system, 'hostname').text = hostname
    ElementTree.SubElement(system, 'domain').text = 'example.net'
    if ca_pem is not None:
        ca = ElementTree.SubElement(root, 'ca')
        ElementTree.SubElement(ca, 'refid').text = '6571c8a2e9b3f'
        ElementTree.SubElement(ca, 'descr').text = 'Event server CA'
        ElementTree.SubElement(ca, 'crt').text = base64.b64encode(ca_pem).decode()
    node = ElementTree.SubElement(ElementTree.SubElement(root, 'OPNsense'), 'opnsenseagent')
    node.set('version', '0.1.0')
    fields = ElementTree.SubElement(node, 'general')
    for key, value in general.items():
        ElementTree.SubElement(fields, key).text = value
    ElementTree.ElementTree(root).write(path, encoding='utf-8', xml_declaration=True)


def defaults():
    """The model's defaults, as a saved page holds them."""
    return {name: field.findtext('Default') for name, field in model_fields().items()
            if field.findtext('Default') is not None}


def render_plugin(workdir, general, ca_pem=None):
    """setup.py, then the templates, as Apply runs them; gives the root they were written to."""
    root = os.path.join(workdir, 'root')
    for present in ('usr/local/etc', 'var/db', 'etc/rc.conf.d'):  # as on the firewall
        os.makedirs(os.path.join(root, present), mode=0o755, exist_ok=True)
    config_path = os.path.join(workdir, 'config.xml')
    config_xml(config_path, general, ca_pem)
    setup = run([sys.executable, SETUP, '--config', config_path, '--root', root])
    if setup.returncode != 0:
        raise AssertionError('setup.py failed: ' + setup.stderr)
    opnsense.render(TEMPLATES, MODULE, opnsense.load_config(config_path), root)
    return root


def relocated_script(name, work, replacements):
    """A copy of one of the plugin's scripts with its fixed paths pointed into work."""
    with open(os.path.join(os.path.dirname(SETUP), name)) as f:
        text = f.read()
    for old, new in replacements.items():
        if old not in text:
            raise AssertionError('%s does not use %s' % (name, old))
        text = text.replace(old, new)
    path = os.path.join(work, name)
    with open(path, 'w') as f:
        f.write(text)
    os.chmod(path, 0o755)
    return path


def make_certificates(work):
    """A CA and a certificate for 127.0.0.1 signed by it, with the openssl command."""
    def openssl(*args):
        result = run(['openssl'] + list(args), cwd=work)
        if result.returncode != 0:
            raise AssertionError('openssl %s: %s' % (args[0], result.stderr))
    ec = ['-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:P-256', '-nodes']
    openssl('req', '-x509', *ec, '-keyout', 'ca.key', '-out', 'ca.pem', '-days', '2',
            '-subj', '/O=Plugin tests/CN=Plugin test CA',
            '-addext', 'basicConstraints=critical,CA:TRUE',
            '-addext', 'keyUsage=critical,keyCertSign,cRLSign')
    openssl('req', *ec, '-keyout', 'server.key', '-out', 'server.csr',
            '-subj', '/O=Plugin tests/CN=127.0.0.1')
    with open(os.path.join(work, 'server.ext'), 'w') as f:
        f.write('basicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n'
                'subjectAltName=IP:127.0.0.1,DNS:localhost\n')
    openssl('x509', '-req', '-in', 'server.csr', '-CA', 'ca.pem', '-CAkey', 'ca.key',
            '-set_serial', str(int.from_bytes(os.urandom(8), 'big')), '-days', '2',
            '-extfile', 'server.ext', '-out', 'server.pem')
    with open(os.path.join(work, 'ca.pem'), 'rb') as f:
        return f.read()


class Sink:
    """The ingest sink over HTTPS on a free loopback port."""

    def __init__(self, binary, work, api_key):
        self.out = os.path.join(work, 'events.jsonl')
        self.log = os.path.join(work, 'sink.log')
        with open(self.log, 'w') as log:
            self.proc = subprocess.Popen(
                [binary, '--listen', '127.0.0.1:0', '--cert', os.path.join(work, 'server.pem'),
                 '--key', os.path.join(work, 'server.key'), '--api-key', api_key,
                 '--out', self.out], stdout=log, stderr=subprocess.STDOUT)
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline:
            with open(self.log) as f:
                match = re.search(r'listening on (https://127\.0\.0\.1:\d+)', f.read())
            if match:
                self.url = match.group(1)
                return
            time.sleep(0.05)
        self.stop()
        raise AssertionError('the sink did not start')

    def events(self):
        try:
            with open(self.out) as f:
                return [json.loads(line) for line in f if line.strip()]
        except FileNotFoundError:
            return []

    def stop(self):
        self.proc.terminate()
        self.proc.wait(timeout=20)
