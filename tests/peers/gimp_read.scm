; Script-Fu for GIMP's batch mode: loads PSD files with GIMP's own PSD loader
; and writes what it found, one fact a line, to a text file:
;
;   image <width> <height>
;   layer <index> <x offset> <y offset> <width> <height> <opacity percent> <mode> <name>
;   pixels <index> <channels> <the samples, decimal, row by row from the top>
;
; Layers are listed bottom first, so that index i is the file's record i.
; Gray and indexed images are converted to RGB first, so that the samples are
; the colours shown: red, green, blue and, for layers with one, alpha.
; Usage: gimp -i -n -d -f -b '(begin <this file> (psd-dump "in.psd" "out.txt") ...)' -b '(gimp-quit 0)'

(define (psd-join numbers)
  (if (null? numbers)
      ""
      (apply string-append
             (cons (number->string (car numbers))
                   (map (lambda (n) (string-append " " (number->string n))) (cdr numbers))))))

(define (psd-layer-samples layer)
  (let* ((width (car (gimp-drawable-width layer)))
         (height (car (gimp-drawable-height layer)))
         (result '())
         (channels 0))
    (let rows ((y 0))
      (if (< y height)
          (begin
            (let columns ((x 0))
              (if (< x width)
                  (let* ((pixel (gimp-drawable-get-pixel layer x y))
                         (values (vector->list (cadr pixel))))
                    (set! channels (car pixel))
                    (set! result (append (reverse values) result))
                    (columns (+ x 1)))))
            (rows (+ y 1)))))
    (cons channels (reverse result))))

(define (psd-dump in out)
  (let* ((image (car (file-psd-load RUN-NONINTERACTIVE in in)))
         (converted (if (= (car (gimp-image-base-type image)) RGB) 0 (gimp-image-convert-rgb image)))
         (layers (reverse (vector->list (cadr (gimp-image-get-layers image)))))
         (port (open-output-file out))
         (index 0))
    (display (string-append "image " (number->string (car (gimp-image-width image))) " "
                            (number->string (car (gimp-image-height image))))
             port)
    (newline port)
    (for-each
     (lambda (layer)
       (let ((offsets (gimp-drawable-offsets layer))
             (samples (psd-layer-samples layer)))
         (display (string-append "layer " (number->string index) " "
                                 (number->string (car offsets)) " " (number->string (cadr offsets)) " "
                                 (number->string (car (gimp-drawable-width layer))) " "
                                 (number->string (car (gimp-drawable-height layer))) " "
                                 (number->string (car (gimp-layer-get-opacity layer))) " "
                                 (number->string (car (gimp-layer-get-mode layer))) " "
                                 (car (gimp-item-get-name layer)))
                  port)
         (newline port)
         (display (string-append "pixels " (number->string index) " " (number->string (car samples)) " "
                                 (psd-join (cdr samples)))
                  port)
         (newline port)
         (set! index (+ index 1))))
     layers)
    (close-output-port port)
    (gimp-image-delete image)))
