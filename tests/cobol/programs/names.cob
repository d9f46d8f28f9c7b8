*> names: OPEN OUTPUT of an indexed file assigned to "custfile" and of a
*> line sequential file assigned to "custlist" (which libcob's own handler
*> takes), one record each; displays the statuses.
IDENTIFICATION DIVISION.
PROGRAM-ID. names.
ENVIRONMENT DIVISION.
INPUT-OUTPUT SECTION.
FILE-CONTROL.
    SELECT F ASSIGN TO "custfile"
        ORGANIZATION INDEXED ACCESS DYNAMIC
        RECORD KEY IS F-ID
        FILE STATUS IS FS.
    SELECT L ASSIGN TO "custlist"
        ORGANIZATION LINE SEQUENTIAL
        FILE STATUS IS FS.
DATA DIVISION.
FILE SECTION.
FD F.
01 F-REC.
   05 F-ID PIC X(4).
FD L.
01 L-REC PIC X(4).
WORKING-STORAGE SECTION.
01 FS PIC XX.
PROCEDURE DIVISION.
    OPEN OUTPUT F       DISPLAY "open indexed " FS
    MOVE "0001" TO F-REC
    WRITE F-REC         DISPLAY "write " FS
    CLOSE F
    OPEN OUTPUT L       DISPLAY "open line sequential " FS
    MOVE "text" TO L-REC
    WRITE L-REC
    CLOSE L
    STOP RUN.
