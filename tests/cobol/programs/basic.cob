      *> basic: OPEN OUTPUT, WRITE, CLOSE, then READ NEXT, READ PREVIOUS,
      *> READ by each key, START with every relation and REWRITE/DELETE on
      *> a file with three keys: the prime key, a key with duplicates and a
      *> split key (two parts). Every statement displays its status.
       IDENTIFICATION DIVISION.
       PROGRAM-ID. basic.
       ENVIRONMENT DIVISION.
       INPUT-OUTPUT SECTION.
       FILE-CONTROL.
           SELECT F ASSIGN TO "basic.dat"
               ORGANIZATION INDEXED ACCESS DYNAMIC
               RECORD KEY IS F-ID
               ALTERNATE RECORD KEY IS F-CITY WITH DUPLICATES
               ALTERNATE RECORD KEY IS F-NAME-ID = F-NAME F-ID
               FILE STATUS IS FS.
       DATA DIVISION.
       FILE SECTION.
       FD F.
       01 R.
          05 F-ID.
             10 F-ID-PRE  PIC X(3).
             10 F-ID-LAST PIC X.
          05 F-NAME  PIC X(6).
          05 F-CITY  PIC X(6).
          05 F-REST  PIC X(8).
       WORKING-STORAGE SECTION.
       01 FS PIC XX.
       01 I  PIC 9(2).
       01 DATA-TABLE.
          05 FILLER PIC X(16) VALUE "0003CAROL PARIS ".
          05 FILLER PIC X(16) VALUE "0001ALICE ROME  ".
          05 FILLER PIC X(16) VALUE "0005EVE   PARIS ".
          05 FILLER PIC X(16) VALUE "0002BOB   OSLO  ".
          05 FILLER PIC X(16) VALUE "0004DAVE  PARIS ".
       01 ROWS REDEFINES DATA-TABLE.
          05 ROW PIC X(16) OCCURS 5.
       PROCEDURE DIVISION.
           OPEN OUTPUT F
           DISPLAY "open output " FS
           PERFORM VARYING I FROM 1 BY 1 UNTIL I > 5
               MOVE ROW(I) TO R
               MOVE "rest" TO F-REST
               WRITE R
               DISPLAY "write " F-ID " " FS
           END-PERFORM
           MOVE "0003" TO F-ID
           WRITE R
           DISPLAY "write dup " FS
           CLOSE F
           DISPLAY "close " FS

           OPEN INPUT F
           DISPLAY "open input " FS
           PERFORM 6 TIMES
               READ F NEXT
               DISPLAY "next " FS " " R
           END-PERFORM
           READ F NEXT
           DISPLAY "next again " FS
           MOVE "0004" TO F-ID
           READ F KEY IS F-ID
           DISPLAY "key 0004 " FS " " R
           READ F PREVIOUS
           DISPLAY "previous " FS " " R
           MOVE "0009" TO F-ID
           READ F KEY IS F-ID
           DISPLAY "key 0009 " FS
           READ F NEXT
           DISPLAY "next after 23 " FS
           MOVE "PARIS" TO F-CITY
           READ F KEY IS F-CITY
           DISPLAY "city " FS " " R
           PERFORM 3 TIMES
               READ F NEXT
               DISPLAY "city next " FS " " R
           END-PERFORM
           MOVE "DAVE" TO F-NAME
           MOVE "0004" TO F-ID
           READ F KEY IS F-NAME-ID
           DISPLAY "name-id " FS " " R
           READ F NEXT
           DISPLAY "name-id next " FS " " R

           MOVE "0003" TO F-ID
           START F KEY = F-ID
           DISPLAY "start = " FS
           READ F NEXT
           DISPLAY "  " R
           START F KEY > F-ID
           DISPLAY "start > " FS
           READ F NEXT
           DISPLAY "  " R
           START F KEY >= F-ID
           DISPLAY "start >= " FS
           READ F NEXT
           DISPLAY "  " R
           START F KEY < F-ID
           DISPLAY "start < " FS
           READ F PREVIOUS
           DISPLAY "  " R
           START F KEY <= F-ID
           DISPLAY "start <= " FS
           READ F PREVIOUS
           DISPLAY "  " R
           START F FIRST
           DISPLAY "start first " FS
           READ F NEXT
           DISPLAY "  " R
           START F LAST
           DISPLAY "start last " FS
           READ F PREVIOUS
           DISPLAY "  " R
           MOVE "PARIS" TO F-CITY
           START F KEY > F-CITY
           DISPLAY "start city > " FS
           READ F NEXT
           DISPLAY "  " R
           MOVE "0000" TO F-ID
           START F KEY < F-ID
           DISPLAY "start < lowest " FS
      *> A key item shorter than the key: only its leading bytes count.
           MOVE "000" TO F-ID-PRE
           MOVE "9" TO F-ID-LAST
           START F KEY = F-ID-PRE
           DISPLAY "start = 000 " FS
           READ F NEXT
           DISPLAY "  " R
           START F KEY > F-ID-PRE
           DISPLAY "start > 000 " FS
           MOVE "001" TO F-ID-PRE
           START F KEY < F-ID-PRE
           DISPLAY "start < 001 " FS
           READ F PREVIOUS
           DISPLAY "  " R
           MOVE "000" TO F-ID-PRE
           MOVE "0" TO F-ID-LAST
           START F KEY <= F-ID-PRE
           DISPLAY "start <= 000 " FS
           READ F PREVIOUS
           DISPLAY "  " R
           MOVE "000" TO F-ID-PRE
           START F KEY >= F-ID-PRE
           DISPLAY "start >= 000 " FS
           READ F NEXT
           DISPLAY "  " R
           CLOSE F

           OPEN I-O F
           DISPLAY "open i-o " FS
           MOVE "0002" TO F-ID
           READ F
           MOVE "changed" TO F-REST
           REWRITE R
           DISPLAY "rewrite " FS
           MOVE "PARIS" TO F-CITY
           REWRITE R
           DISPLAY "rewrite city dup " FS
           MOVE "ALICE" TO F-NAME
           MOVE "0001" TO F-ID
           REWRITE R
           DISPLAY "rewrite other record " FS
           MOVE "0005" TO F-ID
           DELETE F
           DISPLAY "delete " FS
           DELETE F
           DISPLAY "delete again " FS
           MOVE "0007" TO F-ID
           REWRITE R
           DISPLAY "rewrite missing " FS
           MOVE LOW-VALUES TO F-ID
           START F KEY >= F-ID
           PERFORM 5 TIMES
               READ F NEXT
               DISPLAY "after " FS " " R
           END-PERFORM
           CLOSE F
           STOP RUN.
