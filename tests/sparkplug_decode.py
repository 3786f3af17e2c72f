#!/usr/bin/python3
"""Decodes the Sparkplug B messages a mosquitto_sub captured ("topic hexpayload" per line, -F '%t %x')
with Google's protobuf runtime and the schema's Python code (protoc --python_out), and prints each
as a JSON line: the topic, seq, timestamp and every metric with its name, alias, datatype, flags,
value and properties. Doubles and floats are printed as repr() texts, so that no digit is lost.

Usage: sparkplug_decode.py SCHEMA_DIR CAPTURE
       sparkplug_decode.py SCHEMA_DIR --rebirth OUT   (writes an NCMD payload asking for a rebirth)"""
import json
import sys

sys.path.insert(0, sys.argv[1])
import sparkplug_b_pb2  # noqa: E402

Payload = sparkplug_b_pb2.Payload


def value_of(holder):
    kind = holder.WhichOneof("value")
    if kind is None:
        return None
    value = getattr(holder, kind)
    if kind in ("float_value", "double_value"):
        return repr(value)
    if kind == "propertyset_value":
        return properties_of(value)
    return value


def properties_of(properties):
    return {key: value_of(value) for key, value in zip(properties.keys, properties.values)}


def metric_of(metric):
    decoded = {
        "name": metric.name if metric.HasField("name") else None,
        "alias": metric.alias if metric.HasField("alias") else None,
        "datatype": metric.datatype if metric.HasField("datatype") else None,
        "timestamp": metric.timestamp if metric.HasField("timestamp") else None,
        "is_historical": metric.is_historical,
        "is_null": metric.is_null,
        "kind": metric.WhichOneof("value"),
        "value": value_of(metric),
    }
    if metric.HasField("properties"):
        decoded["properties"] = properties_of(metric.properties)
    return decoded


def decode(capture):
    with open(capture, encoding="utf-8") as lines:
        for line in lines:
            topic, _, payload = line.rstrip("\n").partition(" ")
            parts = topic.split("/")
            if parts[0] != "spBv1.0" or len(parts) < 4 or parts[2] in ("NCMD", "DCMD"):
                continue  # a host's STATE, or a command
            message = Payload()
            message.ParseFromString(bytes.fromhex(payload))
            print(json.dumps({
                "topic": topic,
                "seq": message.seq if message.HasField("seq") else None,
                "timestamp": message.timestamp if message.HasField("timestamp") else None,
                "metrics": [metric_of(metric) for metric in message.metrics],
            }, ensure_ascii=False))


def rebirth(out):
    message = Payload()
    message.timestamp = 1
    metric = message.metrics.add()
    metric.name = "Node Control/Rebirth"
    metric.datatype = 11
    metric.boolean_value = True
    with open(out, "wb") as written:
        written.write(message.SerializeToString())


if __name__ == "__main__":
    if sys.argv[2] == "--rebirth":
        rebirth(sys.argv[3])
    else:
        decode(sys.argv[2])
