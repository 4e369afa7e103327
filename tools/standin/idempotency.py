"""Idempotency keys: the answers stored for replay and the requests still in flight.

A write that carries an Idempotency-Key is in flight from its arrival until its answer is
settled. Any request with the same (API key, method, raw path, idempotency key) that comes
meanwhile gets 409 idempotency_conflict, or, with the setting idempotency_in_flight="wait",
waits for the first one. Once settled, a stored answer is replayed byte for byte to a request
with the same body, and another body gets 409 idempotency_conflict. Successes are stored;
refusals (4xx) only with replay_refusals; answers of 500 and above never.
"""

from __future__ import annotations

import json

from .api import ApiError
from .envelope import Response


def fingerprint(body: bytes) -> str:
    """The request body as compared for a replay: JSON without its layout, else the bytes."""
    try:
        return json.dumps(json.loads(body), sort_keys=True, separators=(",", ":"))
    except ValueError:
        return body.decode("latin-1")


class IdempotencyMixin:
    """The stored answers (`_idempotency`) and the slots in flight (`_in_flight`), both under
    `self.lock`; `_settled` is a condition on that lock, notified whenever a slot settles."""

    def _reset_idempotency(self) -> None:
        self._idempotency: dict = {}  # slot -> (fingerprint, Response)
        self._in_flight: dict = {}  # slot -> fingerprint
        # Counts resets, so that a request that outlives one knows that its account is gone.
        self._generation = getattr(self, "_generation", 0) + 1
        self._settled.notify_all()

    def _claim(self, slot: tuple, body: bytes) -> Response | None:
        """Under the lock: the stored answer to replay, or None once the slot is this request's
        (in flight until _settle). Raises the 409 of a conflict. In "wait" mode it waits, with
        the lock released, for a request in flight with the same slot to settle."""
        mine = fingerprint(body)
        generation = self._generation
        while True:
            stored = self._idempotency.get(slot)
            if stored is not None:
                if stored[0] != mine:
                    raise ApiError(
                        409, "idempotency_conflict", "This Idempotency-Key was used with another request body."
                    )
                return stored[1]
            other = self._in_flight.get(slot)
            if other is None:
                self._in_flight[slot] = mine
                return None
            if other != mine or self.idempotency_in_flight != "wait":
                raise ApiError(
                    409,
                    "idempotency_conflict",
                    "A request with this Idempotency-Key is still being processed; try again later.",
                )
            self._settled.wait()
            if self._generation != generation:
                raise ApiError(503, "service_unavailable", "The stand-in was reset while this request waited.")

    def _settle(self, slot: tuple, resp: Response | None, generation: int) -> None:
        """Under the lock: ends the slot's flight and stores its answer (None: there is none) when
        it is kept for replay. A request that outlived a reset() leaves the fresh account alone."""
        if generation != self._generation:
            return
        mine = self._in_flight.pop(slot)
        if resp is not None and (resp.status < 300 or (resp.status < 500 and self.replay_refusals)):
            self._idempotency[slot] = (mine, resp)
        self._settled.notify_all()
