#!/usr/bin/env python3
"""Validates JSON Lines against tessu's JSON schema.

usage: command_json_validate.py SCHEMA LINES

Implements the part of JSON Schema the schema uses (type, enum, const,
minimum, maximum, maxItems, properties, required, additionalProperties,
items, oneOf, $ref to #/$defs/...), so that no package is needed; where the
jsonschema package is installed, every line is checked by it as well.
Prints one line per object that does not conform and exits 1, else 0.
"""
import json
import sys

TYPES = {
    "object": lambda v: isinstance(v, dict),
    "array": lambda v: isinstance(v, list),
    "string": lambda v: isinstance(v, str),
    "integer": lambda v: isinstance(v, int) and not isinstance(v, bool),
    "number": lambda v: isinstance(v, (int, float)) and not isinstance(v, bool),
    "boolean": lambda v: isinstance(v, bool),
    "null": lambda v: v is None,
}
KNOWN = {"$schema", "$id", "title", "description", "$defs", "type", "enum", "const", "minimum", "maximum",
         "maxItems", "properties", "required", "additionalProperties", "items", "oneOf", "$ref"}


def errors(schema, value, root, at):
    unknown = set(schema) - KNOWN
    if unknown:
        raise SystemExit("schema uses keywords this validator lacks: %s" % sorted(unknown))
    if "$ref" in schema:
        ref = schema["$ref"]
        assert ref.startswith("#/$defs/"), ref
        yield from errors(root["$defs"][ref[len("#/$defs/"):]], value, root, at)
    if "type" in schema:
        types = schema["type"] if isinstance(schema["type"], list) else [schema["type"]]
        if not any(TYPES[t](value) for t in types):
            yield "%s: %r is not of type %s" % (at, value, types)
            return
    if "enum" in schema and value not in schema["enum"]:
        yield "%s: %r is not one of %s" % (at, value, schema["enum"])
    if "const" in schema and value != schema["const"]:
        yield "%s: %r is not %r" % (at, value, schema["const"])
    numeric = TYPES["number"](value)
    if numeric and "minimum" in schema and value < schema["minimum"]:
        yield "%s: %r is below %r" % (at, value, schema["minimum"])
    if numeric and "maximum" in schema and value > schema["maximum"]:
        yield "%s: %r is above %r" % (at, value, schema["maximum"])
    if isinstance(value, list):
        if "maxItems" in schema and len(value) > schema["maxItems"]:
            yield "%s: more than %d items" % (at, schema["maxItems"])
        for i, item in enumerate(value):
            if "items" in schema:
                yield from errors(schema["items"], item, root, "%s[%d]" % (at, i))
    if isinstance(value, dict):
        props = schema.get("properties", {})
        for name in schema.get("required", []):
            if name not in value:
                yield "%s: %s is missing" % (at, name)
        for name, item in value.items():
            if name in props:
                yield from errors(props[name], item, root, "%s.%s" % (at, name))
            elif schema.get("additionalProperties", True) is False:
                yield "%s: %s is not allowed" % (at, name)
    if "oneOf" in schema:
        matched = [i for i, s in enumerate(schema["oneOf"]) if not list(errors(s, value, root, at))]
        if len(matched) != 1:
            yield "%s: matches %d of the oneOf schemas, not 1" % (at, len(matched))


def main():
    schema = json.load(open(sys.argv[1]))
    try:
        import jsonschema
    except ImportError:
        jsonschema = None
    bad = 0
    for number, line in enumerate(open(sys.argv[2], encoding="utf-8"), 1):
        value = json.loads(line)
        found = list(errors(schema, value, schema, "line %d" % number))
        if jsonschema is not None:
            found += ["line %d: jsonschema: %s" % (number, e.message)
                      for e in jsonschema.Draft202012Validator(schema).iter_errors(value)]
        for e in found:
            print(e)
        bad += bool(found)
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
