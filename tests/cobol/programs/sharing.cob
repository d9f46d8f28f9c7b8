*> sharing: OPEN of a file that another program holds.
*>   sharing hold MODE   OPEN the file (MODE: excl = I-O with LOCK MODE
*>                       EXCLUSIVE, output = OPEN OUTPUT, io = plain I-O),
*>                       make "held", wait for "release", CLOSE
*>   sharing try         displays the status of OPEN INPUT, I-O and OUTPUT
IDENTIFICATION DIVISION.
PROGRAM-ID. sharing.
ENVIRONMENT DIVISION.
INPUT-OUTPUT SECTION.
FILE-CONTROL.
    SELECT X ASSIGN TO "shared.dat"
        ORGANIZATION INDEXED ACCESS DYNAMIC
        RECORD KEY IS X-ID
        LOCK MODE IS EXCLUSIVE
        FILE STATUS IS FS.
    SELECT C ASSIGN TO "shared.dat"
        ORGANIZATION INDEXED ACCESS DYNAMIC
        RECORD KEY IS C-ID
        LOCK MODE IS AUTOMATIC
        FILE STATUS IS FS.
    SELECT FLAG ASSIGN TO FLAG-NAME
        ORGANIZATION LINE SEQUENTIAL
        FILE STATUS IS FS-FLAG.
DATA DIVISION.
FILE SECTION.
FD X.
01 X-REC.
   05 X-ID PIC X(4).
FD C.
01 C-REC.
   05 C-ID PIC X(4).
FD FLAG.
01 FLAG-REC PIC X(4).
WORKING-STORAGE SECTION.
01 FS      PIC XX.
01 FS-FLAG PIC XX.
01 WHAT    PIC X(8).
01 HOW     PIC X(8).
01 FLAG-NAME PIC X(20).
01 FILE-INFO PIC X(16).
PROCEDURE DIVISION.
    ACCEPT WHAT FROM ARGUMENT-VALUE
    EVALUATE WHAT
    WHEN "hold"
        ACCEPT HOW FROM ARGUMENT-VALUE
        EVALUATE HOW
        WHEN "excl"   OPEN I-O X
        WHEN "output" OPEN OUTPUT C
        WHEN OTHER    OPEN I-O C
        END-EVALUATE
        DISPLAY "hold " HOW " " FS
        MOVE "held" TO FLAG-NAME
        OPEN OUTPUT FLAG
        CLOSE FLAG
        MOVE 1 TO RETURN-CODE
        PERFORM UNTIL RETURN-CODE = 0
            MOVE "release" TO FLAG-NAME
            CALL "CBL_CHECK_FILE_EXIST" USING FLAG-NAME FILE-INFO
            IF RETURN-CODE NOT = 0
                CALL "C$SLEEP" USING 1
                MOVE 1 TO RETURN-CODE
            END-IF
        END-PERFORM
        EVALUATE HOW
        WHEN "excl"   CLOSE X
        WHEN OTHER    CLOSE C
        END-EVALUATE
    WHEN "try"
        OPEN INPUT C        DISPLAY "input " FS
        CLOSE C
        OPEN I-O C          DISPLAY "i-o " FS
        CLOSE C
        OPEN OUTPUT C       DISPLAY "output " FS
        CLOSE C
    END-EVALUATE
    MOVE 0 TO RETURN-CODE
    STOP RUN.
