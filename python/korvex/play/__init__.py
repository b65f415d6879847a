"""``korvex play``: a person against three players in the browser (a local web server)."""
