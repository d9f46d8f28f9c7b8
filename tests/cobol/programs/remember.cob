*> remember: what a file remembers between statements of one run: CLOSE
*> WITH LOCK keeps it from being opened again (38), and an OPTIONAL file
*> that is missing at OPEN INPUT is at its end: the second READ NEXT finds
*> no next record (46).
IDENTIFICATION DIVISION.
PROGRAM-ID. remember.
ENVIRONMENT DIVISION.
INPUT-OUTPUT SECTION.
FILE-CONTROL.
    SELECT L ASSIGN TO "locked.dat"
        ORGANIZATION INDEXED ACCESS DYNAMIC
        RECORD KEY IS L-ID
        FILE STATUS IS FS.
    SELECT L2 ASSIGN TO "locked.dat"
        ORGANIZATION INDEXED ACCESS DYNAMIC
        RECORD KEY IS L2-ID
        FILE STATUS IS FS.
    SELECT OPTIONAL O ASSIGN TO "absent.dat"
        ORGANIZATION INDEXED ACCESS DYNAMIC
        RECORD KEY IS O-ID
        FILE STATUS IS FS.
DATA DIVISION.
FILE SECTION.
FD L.
01 L-REC.
   05 L-ID   PIC X(4).
   05 L-REST PIC X(6).
FD L2.
01 L2-REC.
   05 L2-ID   PIC X(4).
   05 L2-REST PIC X(6).
FD O.
01 O-REC.
   05 O-ID   PIC X(4).
   05 O-REST PIC X(6).
WORKING-STORAGE SECTION.
01 FS PIC XX.
PROCEDURE DIVISION.
    OPEN OUTPUT L                  DISPLAY "open output " FS
    MOVE "0001one" TO L-REC
    WRITE L-REC                    DISPLAY "write " FS
    CLOSE L WITH LOCK              DISPLAY "close with lock " FS
    OPEN INPUT L                   DISPLAY "open input after lock " FS
    OPEN I-O L                     DISPLAY "open i-o after lock " FS
    *> Another SELECT of the same file is not locked.
    OPEN INPUT L2                  DISPLAY "other select open " FS
    READ L2 NEXT                   DISPLAY "  read next " FS " " L2-REC
    CLOSE L2                       DISPLAY "  close " FS
    OPEN INPUT O                   DISPLAY "optional input " FS
    READ O NEXT                    DISPLAY "  read next " FS
    READ O NEXT                    DISPLAY "  read next again " FS
    MOVE "0001" TO O-ID
    START O KEY = O-ID             DISPLAY "  start " FS
    READ O NEXT                    DISPLAY "  read next after start " FS
    CLOSE O                        DISPLAY "  close " FS
    STOP RUN.
