"""What `quorvane facts` learns about hosts: pure parsers (`parse`), the
facts defined once each (`definitions`), every host and fact at once
(`gather`) and the table and JSON outputs (`render`)."""
