*> batchwriter: adds records to the file SHARED that other programs share.
*>   batchwriter make N        makes the file with N records, keys 0 to N-1
*>   batchwriter add FIRST N   OPEN I-O, WRITE N records with the keys from
*>                             FIRST on, CLOSE; an OPEN refused because
*>                             another program holds the file (61) ends the
*>                             program with 2 before anything is written;
*>                             any other status but 00 is displayed and ends
*>                             it with 1
IDENTIFICATION DIVISION.
PROGRAM-ID. batchwriter.
ENVIRONMENT DIVISION.
INPUT-OUTPUT SECTION.
FILE-CONTROL.
    SELECT W ASSIGN TO "SHARED"
        ORGANIZATION INDEXED ACCESS DYNAMIC
        RECORD KEY IS W-KEY
        FILE STATUS IS FS.
DATA DIVISION.
FILE SECTION.
FD W.
01 W-REC.
   05 W-KEY  PIC 9(8).
   05 W-TEXT PIC X(32).
WORKING-STORAGE SECTION.
01 FS        PIC XX.
01 WHAT      PIC X(8).
01 ARG       PIC X(12).
01 FIRST-KEY PIC 9(8) VALUE 0.
01 N         PIC 9(8) VALUE 0.
01 I         PIC 9(8).
PROCEDURE DIVISION.
    ACCEPT WHAT FROM ARGUMENT-VALUE
    EVALUATE WHAT
    WHEN "make"
        ACCEPT ARG FROM ARGUMENT-VALUE
        MOVE FUNCTION NUMVAL(ARG) TO N
        OPEN OUTPUT W
        IF FS NOT = "00" DISPLAY "open " FS STOP RUN RETURNING 1 END-IF
        PERFORM VARYING I FROM 0 BY 1 UNTIL I >= N
            MOVE I TO W-KEY
            MOVE "base" TO W-TEXT
            WRITE W-REC
            IF FS NOT = "00" DISPLAY "write " FS STOP RUN RETURNING 1 END-IF
        END-PERFORM
        CLOSE W
        IF FS NOT = "00" DISPLAY "close " FS STOP RUN RETURNING 1 END-IF
    WHEN "add"
        ACCEPT ARG FROM ARGUMENT-VALUE
        MOVE FUNCTION NUMVAL(ARG) TO FIRST-KEY
        ACCEPT ARG FROM ARGUMENT-VALUE
        MOVE FUNCTION NUMVAL(ARG) TO N
        OPEN I-O W
        IF FS = "61" STOP RUN RETURNING 2 END-IF
        IF FS NOT = "00" DISPLAY "open " FS STOP RUN RETURNING 1 END-IF
        PERFORM VARYING I FROM 0 BY 1 UNTIL I >= N
            COMPUTE W-KEY = FIRST-KEY + I
            MOVE "new" TO W-TEXT
            WRITE W-REC
            IF FS NOT = "00" DISPLAY "write " FS STOP RUN RETURNING 1 END-IF
        END-PERFORM
        CLOSE W
        IF FS NOT = "00" DISPLAY "close " FS STOP RUN RETURNING 1 END-IF
    END-EVALUATE
    STOP RUN.
