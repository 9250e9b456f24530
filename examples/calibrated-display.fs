\ FCode of a display device node whose "calibration" property holds the bytes of a binary file
\ (a gamma table, a panel timing table...). The string "@@CALIBRATION-DATA@@" and the
\ encode-bytes after it are a placeholder: once this source is tokenized, the Tokwrap fragment
\ of the file is spliced in their place with Imgsplice (workflow.sh shows how). Both leave one
\ property value on the stack, so the program is whole before and after the splice. The
\ fragment of a file under 252 bytes joins its bytes onto a value that must already be there:
\ for such a file put "0 0 encode-bytes" in front of the placeholder.

fcode-version2
  " example-display" device-name
  " display" device-type
  " @@CALIBRATION-DATA@@" encode-bytes
  " calibration" property
fcode-end
