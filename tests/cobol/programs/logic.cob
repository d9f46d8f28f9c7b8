*> logic: the logic errors that the handler finds itself (41 to 49), the
*> ascending-key rule of sequential access (21), OPTIONAL files (05),
*> missing files (35), a description that differs from the file's (39) and
*> records whose length is out of range (44).
IDENTIFICATION DIVISION.
PROGRAM-ID. logic.
ENVIRONMENT DIVISION.
INPUT-OUTPUT SECTION.
FILE-CONTROL.
    SELECT S ASSIGN TO "seq.dat"
        ORGANIZATION INDEXED ACCESS SEQUENTIAL
        RECORD KEY IS S-ID
        FILE STATUS IS FS.
    SELECT S2 ASSIGN TO "seq.dat"
        ORGANIZATION INDEXED ACCESS SEQUENTIAL
        RECORD KEY IS S2-ID
        FILE STATUS IS FS.
    SELECT S3 ASSIGN TO "seq.dat"
        ORGANIZATION INDEXED ACCESS SEQUENTIAL
        RECORD KEY IS S3-ID
        ALTERNATE RECORD KEY IS S3-REST
        FILE STATUS IS FS.
    SELECT OPTIONAL O ASSIGN TO "opt.dat"
        ORGANIZATION INDEXED ACCESS DYNAMIC
        RECORD KEY IS O-ID
        FILE STATUS IS FS.
    SELECT M ASSIGN TO "missing.dat"
        ORGANIZATION INDEXED ACCESS DYNAMIC
        RECORD KEY IS M-ID
        FILE STATUS IS FS.
    SELECT V ASSIGN TO "var.dat"
        ORGANIZATION INDEXED ACCESS DYNAMIC
        RECORD KEY IS V-ID
        FILE STATUS IS FS.
DATA DIVISION.
FILE SECTION.
FD S.
01 S-REC.
   05 S-ID   PIC X(4).
   05 S-REST PIC X(6).
FD S2.
01 S2-REC.
   05 S2-ID   PIC X(4).
   05 S2-REST PIC X(8).
FD S3.
01 S3-REC.
   05 S3-ID   PIC X(4).
   05 S3-REST PIC X(6).
FD O.
01 O-REC.
   05 O-ID   PIC X(4).
   05 O-REST PIC X(6).
FD M.
01 M-REC.
   05 M-ID   PIC X(4).
FD V RECORD IS VARYING IN SIZE FROM 8 TO 30 CHARACTERS DEPENDING ON RL.
01 V-REC.
   05 V-ID   PIC X(4).
   05 V-REST PIC X(26).
WORKING-STORAGE SECTION.
01 FS PIC XX.
01 RL PIC 9(4) COMP-5.
PROCEDURE DIVISION.
    CLOSE S                   DISPLAY "close not open " FS
    READ S NEXT               DISPLAY "read not open " FS
    MOVE "0002" TO S-ID
    WRITE S-REC               DISPLAY "write not open " FS
    OPEN OUTPUT S             DISPLAY "open output " FS
    OPEN OUTPUT S             DISPLAY "open again " FS
    READ S NEXT               DISPLAY "read in output " FS
    START S KEY >= S-ID       DISPLAY "start in output " FS
    REWRITE S-REC             DISPLAY "rewrite in output " FS
    DELETE S                  DISPLAY "delete in output " FS
    MOVE "0002two" TO S-REC
    WRITE S-REC               DISPLAY "write 0002 " FS
    MOVE "0001one" TO S-REC
    WRITE S-REC               DISPLAY "write 0001 " FS
    MOVE "0002two" TO S-REC
    WRITE S-REC               DISPLAY "write 0002 again " FS
    MOVE "0003three" TO S-REC
    WRITE S-REC               DISPLAY "write 0003 " FS
    CLOSE S                   DISPLAY "close " FS
    CLOSE S                   DISPLAY "close again " FS

    OPEN EXTEND S             DISPLAY "open extend " FS
    MOVE "0002two" TO S-REC
    WRITE S-REC               DISPLAY "extend 0002 " FS
    MOVE "0005five" TO S-REC
    WRITE S-REC               DISPLAY "extend 0005 " FS
    READ S NEXT               DISPLAY "read in extend " FS
    CLOSE S

    OPEN I-O S                DISPLAY "open i-o " FS
    MOVE "0004four" TO S-REC
    WRITE S-REC               DISPLAY "write in i-o " FS
    REWRITE S-REC             DISPLAY "rewrite before read " FS
    DELETE S                  DISPLAY "delete before read " FS
    READ S NEXT               DISPLAY "read " FS " " S-REC
    MOVE "0009" TO S-ID
    REWRITE S-REC             DISPLAY "rewrite other key " FS
    READ S NEXT               DISPLAY "read " FS " " S-REC
    MOVE "TWO" TO S-REST
    REWRITE S-REC             DISPLAY "rewrite " FS
    REWRITE S-REC             DISPLAY "rewrite again " FS
    READ S NEXT               DISPLAY "read " FS " " S-REC
    MOVE "0001" TO S-ID
    DELETE S                  DISPLAY "delete the record read " FS
    DELETE S                  DISPLAY "delete again " FS
    MOVE LOW-VALUES TO S-ID
    START S KEY > S-ID        DISPLAY "start " FS
    PERFORM 4 TIMES
        READ S NEXT           DISPLAY "read " FS " " S-REC
    END-PERFORM
    CLOSE S

    OPEN INPUT S              DISPLAY "open input " FS
    WRITE S-REC               DISPLAY "write in input " FS
    REWRITE S-REC             DISPLAY "rewrite in input " FS
    DELETE S                  DISPLAY "delete in input " FS
    CLOSE S
    OPEN INPUT S2             DISPLAY "other record size " FS
    OPEN INPUT S3             DISPLAY "other keys " FS

    OPEN INPUT O              DISPLAY "optional input " FS
    READ O NEXT               DISPLAY "  read next " FS
    MOVE "0001" TO O-ID
    READ O                    DISPLAY "  read key " FS
    START O KEY = O-ID        DISPLAY "  start " FS
    CLOSE O                   DISPLAY "  close " FS
    OPEN I-O O                DISPLAY "optional i-o " FS
    MOVE "0001opt" TO O-REC
    WRITE O-REC               DISPLAY "  write " FS
    CLOSE O
    OPEN INPUT O              DISPLAY "optional input again " FS
    READ O NEXT               DISPLAY "  read next " FS " " O-REC
    CLOSE O

    OPEN INPUT M              DISPLAY "missing input " FS
    OPEN I-O M                DISPLAY "missing i-o " FS
    OPEN EXTEND M             DISPLAY "missing extend " FS

    OPEN OUTPUT V             DISPLAY "var output " FS
    MOVE "0001short" TO V-REC
    MOVE 9 TO RL
    WRITE V-REC               DISPLAY "  write 9 " FS
    MOVE "0002" TO V-ID
    MOVE 4 TO RL
    WRITE V-REC               DISPLAY "  write 4 " FS
    MOVE "0003the longest record here" TO V-REC
    MOVE 30 TO RL
    WRITE V-REC               DISPLAY "  write 30 " FS
    CLOSE V
    OPEN INPUT V
    MOVE SPACES TO V-REC
    READ V NEXT               DISPLAY "  read " FS " " V-REC
    MOVE SPACES TO V-REC
    READ V NEXT               DISPLAY "  read " FS " " V-REC
    READ V NEXT               DISPLAY "  read " FS
    CLOSE V
    OPEN I-O V
    MOVE SPACES TO V-REC
    MOVE "0001" TO V-ID
    READ V                    DISPLAY "  read key " FS " " V-REC
    MOVE "0001SHORT" TO V-REC
    MOVE 9 TO RL
    REWRITE V-REC             DISPLAY "  rewrite " FS
    MOVE SPACES TO V-REC
    MOVE "0001" TO V-ID
    READ V                    DISPLAY "  read key " FS " " V-REC
    *> STOP RUN without CLOSE: the handler closes the file.
    STOP RUN.
