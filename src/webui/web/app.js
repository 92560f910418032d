// Console client script.
