"""Scheduled jobs of the project; the job list refers to them by name."""

import logging
from datetime import datetime

logger = logging.getLogger(__name__)


def example_job():
    message = f"example_job ran at {datetime.now().isoformat(timespec='seconds')}"
    logger.info(message)
    print(message)
    return message
