#!/usr/local/bin/python3
"""Prepares what the agent's configuration needs beside the rendered templates.

Makes the configuration directory and the state directory root's alone (mode 0700), so
that the template engine, which gives a file its directory's mode without the execute bits,
writes agent.json with mode 0600; puts the CA chosen on the page (an authority of the
firewall's trust store, System > Trust > Authorities) into ca.pem with mode 0600, or removes
ca.pem when none is chosen. The template engine cannot write the CA itself: the trust store
keeps each certificate base64-encoded, and the engine has no filter to decode it.

Reads only the firewall's configuration; takes no value from a request. --config and --root
exist for tests.
"""

import argparse
import base64
import binascii
import os
import sys
import xml.etree.ElementTree as ElementTree

CONF_DIR = 'usr/local/etc/opnsense-agent'
STATE_DIR = 'var/db/opnsense-agent'
PEM_BEGIN = b'-----BEGIN CERTIFICATE-----'


def private_dir(path):
    """Makes path a directory of root's alone; refuses a symlink or anything else there."""
    try:
        os.mkdir(path, 0o700)
    except FileExistsError:
        pass
    st = os.lstat(path)
    if not os.path.isdir(path) or os.path.islink(path):
        raise RuntimeError('%s is not a directory' % path)
    if os.geteuid() == 0 and (st.st_uid != 0 or st.st_gid != 0):
        os.chown(path, 0, 0)
    os.chmod(path, 0o700)


def chosen_ca(config_path):
    """The PEM text of the authority chosen on the page, or None when none is chosen."""
    root = ElementTree.parse(config_path).getroot()
    refid = (root.findtext('OPNsense/opnsenseagent/general/ca') or '').strip()
    if not refid:
        return None
    for ca in root.findall('ca'):
        if (ca.findtext('refid') or '').strip() == refid:
            try:
                pem = base64.b64decode(ca.findtext('crt') or '', validate=False)
            except (binascii.Error, ValueError):
                raise RuntimeError('the authority %s holds no readable certificate' % refid)
            if PEM_BEGIN not in pem:
                raise RuntimeError('the authority %s holds no PEM certificate' % refid)
            return pem
    raise RuntimeError('the authority %s is not in the trust store' % refid)


def write_private(path, data):
    """Replaces path with data, mode 0600, through a new file beside it and a rename."""
    tmp = path + '.tmp'
    try:
        os.unlink(tmp)
    except FileNotFoundError:
        pass
    fd = os.open(tmp, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW, 0o600)
    try:
        os.write(fd, data)
        os.fsync(fd)
    finally:
        os.close(fd)
    os.rename(tmp, path)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split('\n')[0])
    parser.add_argument('--config', default='/conf/config.xml')
    parser.add_argument('--root', default='/')
    args = parser.parse_args()

    conf_dir = os.path.join(args.root, CONF_DIR)
    private_dir(conf_dir)
    private_dir(os.path.join(args.root, STATE_DIR))
    agent_json = os.path.join(conf_dir, 'agent.json')
    if os.path.isfile(agent_json) and not os.path.islink(agent_json):
        os.chmod(agent_json, 0o600)

    ca_path = os.path.join(conf_dir, 'ca.pem')
    pem = chosen_ca(args.config)
    if pem is None:
        try:
            os.unlink(ca_path)
        except FileNotFoundError:
            pass
    else:
        write_private(ca_path, pem)
    return 0


if __name__ == '__main__':
    try:
        sys.exit(main())
    except (OSError, RuntimeError, ElementTree.ParseError) as err:
        print('opnsense-agent setup: %s' % err, file=sys.stderr)
        sys.exit(1)
