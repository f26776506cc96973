"""A small stand-in for the parts of OPNsense that the plugin's files meet there.

- load_config: config.xml into the nested dictionary the template engine renders from (leaf
  elements give their text, empty ones are left out, repeated tags become lists);
- Helpers: the template helpers the plugin's templates call (getNodeByTag, exists, empty,
  toList), with the same answers as OPNsense's;
- render: every target of a template folder's +TARGETS rendered with Jinja2 in the engine's
  set-up (trim_blocks, the do and loopcontrols extensions, no filters of our own), written
  under a root folder with the engine's file mode rule (the directory's mode without the
  execute bits);
- mask_accepts: a TextField's Mask as the model's validation applies it (PHP's preg_match,
  and the match must be the whole value).
"""

import os
import stat
import subprocess
import xml.etree.ElementTree as ElementTree

import jinja2


def _traverse(node):
    children = list(node)
    if not children:
        return node.text
    item = {}
    for child in children:
        content = _traverse(child)
        if isinstance(content, dict):
            for key, value in child.attrib.items():
                content['@' + key] = value
        if child.tag in item:
            if not isinstance(item[child.tag], list):
                item[child.tag] = [item[child.tag]]
            if content is not None:
                item[child.tag].append(content)
        elif content is not None:
            item[child.tag] = content
    return item


def load_config(path):
    return _traverse(ElementTree.parse(path).getroot())


class Helpers:
    def __init__(self, data):
        self._data = data

    def getNodeByTag(self, tag):
        node = self._data
        for item in tag.split('.'):
            if isinstance(node, dict) and item in node:
                node = node[item]
            else:
                return None
        return node

    def exists(self, tag):
        return bool(self.getNodeByTag(tag))

    def empty(self, tag):
        node = self.getNodeByTag(tag)
        if node is None or len(node) == 0:
            return True
        return hasattr(node, 'strip') and node.strip() in ('', '0')

    def toList(self, tag):
        node = self.getNodeByTag(tag)
        if node is None:
            return []
        return node if isinstance(node, list) else [node]


def _targets(template_dir):
    targets = {}
    with open(os.path.join(template_dir, '+TARGETS')) as f:
        for line in f:
            parts = line.strip().split(':')
            if len(parts) > 1 and not parts[0].startswith('#'):
                targets[parts[0].strip()] = parts[1].strip()
    return targets


def render(templates_root, module, config, root):
    """Renders module (OPNsense/Name) under root; gives {source: written path}."""
    env = jinja2.Environment(loader=jinja2.FileSystemLoader(templates_root), trim_blocks=True,
                             extensions=['jinja2.ext.do', 'jinja2.ext.loopcontrols'])
    env.globals['helpers'] = Helpers(config)
    written = {}
    for source, target in _targets(os.path.join(templates_root, module)).items():
        content = env.get_template('%s/%s' % (module, source)).render(config)
        path = os.path.join(root, target.lstrip('/'))
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, 'w', encoding='utf-8') as f:
            f.write(content)
            if content and not content.endswith('\n'):
                f.write('\n')
        dir_mode = stat.S_IMODE(os.lstat(os.path.dirname(path)).st_mode)
        os.chmod(path, dir_mode & ~(stat.S_IXUSR | stat.S_IXGRP | stat.S_IXOTH))
        written[source] = path
    return written


_MASK_CHECK = ('$v = stream_get_contents(STDIN); $m = null;'
               ' exit(preg_match($argv[1], $v, $m) === 1 && $m[0] === $v ? 0 : 1);')


def mask_accepts(mask, value):
    result = subprocess.run(['php', '-r', _MASK_CHECK, mask], input=value.encode('utf-8'),
                            capture_output=True)
    if result.returncode not in (0, 1) or result.stderr:
        raise RuntimeError('php failed on mask %s: %s' % (mask, result.stderr.decode()))
    return result.returncode == 0
