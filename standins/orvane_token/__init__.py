"""Community key of this machine's Orvane account."""

import os
import time

DEFAULT_COMMUNITY_KEY = "dev-community-key"


def encrypt_info():
    """Return (community_key, timestamp). The key comes from
    ORVANE_COMMUNITY_KEY so tests and CI can publish under their own key."""
    key = os.environ.get("ORVANE_COMMUNITY_KEY") or DEFAULT_COMMUNITY_KEY
    return key, str(int(time.time()))
