*> dupkeys: REWRITE of an alternate key WITH DUPLICATES into a value other
*> records hold, then START on that key and READ NEXT: the rewritten record
*> comes after the records that held the value before it.
IDENTIFICATION DIVISION.
PROGRAM-ID. dupkeys.
ENVIRONMENT DIVISION.
INPUT-OUTPUT SECTION.
FILE-CONTROL.
    SELECT D ASSIGN TO "dupkeys.dat"
        ORGANIZATION INDEXED ACCESS DYNAMIC
        RECORD KEY IS D-ID
        ALTERNATE RECORD KEY IS D-GROUP WITH DUPLICATES
        FILE STATUS IS FS.
DATA DIVISION.
FILE SECTION.
FD D.
01 D-REC.
   05 D-ID    PIC X(4).
   05 D-GROUP PIC X(4).
   05 D-DATA  PIC X(8).
WORKING-STORAGE SECTION.
01 FS PIC XX.
01 I  PIC 9.
PROCEDURE DIVISION.
    OPEN OUTPUT D
    MOVE "0001AAAAfirst   " TO D-REC  WRITE D-REC
    MOVE "0002BBBBsecond  " TO D-REC  WRITE D-REC
    MOVE "0003BBBBthird   " TO D-REC  WRITE D-REC
    MOVE "0004CCCCfourth  " TO D-REC  WRITE D-REC
    CLOSE D
    OPEN I-O D
    MOVE "0001" TO D-ID
    READ D                         DISPLAY "read 0001 " FS
    MOVE "BBBB" TO D-GROUP
    MOVE "moved   " TO D-DATA
    REWRITE D-REC                  DISPLAY "rewrite into BBBB " FS
    MOVE "BBBB" TO D-GROUP
    START D KEY = D-GROUP          DISPLAY "start BBBB " FS
    PERFORM 4 TIMES
        READ D NEXT                DISPLAY "  next " FS " " D-REC
    END-PERFORM
    *> A REWRITE of the data alone keeps the record's place.
    MOVE "0002" TO D-ID
    READ D                         DISPLAY "read 0002 " FS
    MOVE "same    " TO D-DATA
    REWRITE D-REC                  DISPLAY "rewrite data " FS
    MOVE LOW-VALUES TO D-GROUP
    START D KEY >= D-GROUP         DISPLAY "start low " FS
    PERFORM 4 TIMES
        READ D NEXT                DISPLAY "  next " FS " " D-REC
    END-PERFORM
    CLOSE D
    *> And so it stays in the file.
    OPEN INPUT D
    MOVE "BBBB" TO D-GROUP
    READ D KEY IS D-GROUP          DISPLAY "reopened read BBBB " FS " " D-REC
    PERFORM 2 TIMES
        READ D NEXT                DISPLAY "  next " FS " " D-REC
    END-PERFORM
    CLOSE D
    STOP RUN.
