"""Test stand-in for ``azure.monitor.opentelemetry.exporter``.

``AzureMonitorTraceExporter`` is a real OpenTelemetry ``SpanExporter`` that
keeps the spans it is given instead of sending them to Application Insights,
and records every object built (:data:`EXPORTERS`). Importable only when a
test puts ``tests/support`` on ``sys.path``.
"""

from __future__ import annotations

from typing import List, Sequence

from opentelemetry.sdk.trace import ReadableSpan
from opentelemetry.sdk.trace.export import SpanExporter, SpanExportResult

EXPORTERS: List["AzureMonitorTraceExporter"] = []


class AzureMonitorTraceExporter(SpanExporter):
    """Collects exported spans; refuses a connection string without an instrumentation key."""

    def __init__(self, *, connection_string: str) -> None:
        if "InstrumentationKey=" not in connection_string:
            raise ValueError(f"Invalid connection string: {connection_string}")
        self.connection_string = connection_string
        self.spans: List[ReadableSpan] = []
        self.shutdown_calls = 0
        EXPORTERS.append(self)

    def export(self, spans: Sequence[ReadableSpan]) -> SpanExportResult:
        self.spans.extend(spans)
        return SpanExportResult.SUCCESS

    def shutdown(self) -> None:
        self.shutdown_calls += 1

    def force_flush(self, timeout_millis: int = 30000) -> bool:
        return True
