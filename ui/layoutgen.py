#!/usr/bin/env python3
"""Turns the main window's form file (rwrf.ui) into a C++ table for the
Win32 window, so that both windows are built from the one stored layout.

usage: layoutgen.py rwrf.ui layout_table.h
"""
import re
import sys
import xml.etree.ElementTree as ET


def cxx_string(text):
    return '"' + text.replace('\\', '\\\\').replace('"', '\\"') + '"'


def prop(widget, name):
    for p in widget.findall('property'):
        if p.get('name') == name:
            return p
    return None


def fonts_from_style(sheet):
    """Rules of the form 'Type#name { font: [bold] Npx "Family"; }'."""
    rules = []
    for selector, body in re.findall(r'([\w#]+)\s*\{([^}]*)\}', sheet):
        m = re.search(r'font:\s*(bold\s+)?(\d+)px\s+"([^"]+)"', body)
        if m:
            kind, _, name = selector.partition('#')
            rules.append((kind, name, int(m.group(2)), bool(m.group(1)), m.group(3)))
    return rules


def font_for(rules, kind, name):
    best = None
    for rule_kind, rule_name, px, bold, family in rules:
        if rule_kind != kind or (rule_name and rule_name != name):
            continue
        if best is None or rule_name:  # a rule naming the widget beats one for its type
            best = (family, px, bold)
    return best


def main(ui_path, out_path):
    form = ET.parse(ui_path).getroot().find('widget')
    sheet = prop(form, 'styleSheet').find('string').text or ''
    rules = fonts_from_style(sheet)
    geometry = prop(form, 'geometry').find('rect')
    tabstops = [t.text for t in ET.parse(ui_path).getroot().iter('tabstop')]

    out = ['// Made from rwrf.ui by layoutgen.py at build time; do not edit.',
           '#include "layout.h"', '',
           'inline constexpr FormLayout kFormLayout{%s, %s, %s, %s, %s};' % (
               cxx_string(prop(form, 'windowTitle').find('string').text),
               prop(form, 'formLeft').find('number').text, prop(form, 'formTop').find('number').text,
               geometry.find('width').text, geometry.find('height').text),
           '', 'inline constexpr ControlLayout kControlLayout[] = {']
    for w in form.findall('widget'):
        kind, name = w.get('class'), w.get('name')
        r = prop(w, 'geometry').find('rect')
        text = prop(w, 'text').find('string').text or ''
        enabled = prop(w, 'enabled')
        enabled = enabled is None or enabled.find('bool').text == 'true'
        family, px, bold = font_for(rules, kind, name)
        out.append('    {%s, ControlKind::%s, %s, %s, %s, %s, %s, %s, %d, {%s, %d, %s}},' % (
            cxx_string(name), {'QPushButton': 'Button', 'QLabel': 'Label'}[kind],
            r.find('x').text, r.find('y').text, r.find('width').text, r.find('height').text,
            cxx_string(text), 'true' if enabled else 'false',
            tabstops.index(name) if name in tabstops else -1,
            cxx_string(family), px, 'true' if bold else 'false'))
    out.append('};')
    with open(out_path, 'w') as f:
        f.write('\n'.join(out) + '\n')


if __name__ == '__main__':
    main(*sys.argv[1:3])
