#!/usr/bin/env python3
"""Parses Prometheus text from standard input with the official client's parser
(python3-prometheus-client) and prints every sample as a JSON object
{"name{label=value,...}": value}, labels in name order. Exits 1 when the text does not parse."""
import json
import sys

from prometheus_client.parser import text_string_to_metric_families

samples = {}
try:
    for family in text_string_to_metric_families(sys.stdin.read()):
        for sample in family.samples:
            labels = ",".join(f"{key}={value}" for key, value in sorted(sample.labels.items()))
            samples[f"{sample.name}{{{labels}}}"] = sample.value
except Exception as error:  # noqa: BLE001 - any parse failure is the answer
    print(f"not Prometheus text: {error}")
    sys.exit(1)
print(json.dumps(samples, sort_keys=True))
